// Compose projects: each with its state and the state of each service, up and
// stop from the list, a new project, and an import from a folder on the host.
import { useState } from 'preact/hooks';
import { ComposeToolBanner } from '../components/ComposeToolBanner';
import { Icon } from '../components/icons';
import { ListTable, type Col } from '../components/ListTable';
import { Button, FormDialog, Link, PageHeader, StateBadge } from '../components/ui';
import { matchesFilter, parseSort, sortText, useParam } from '../lib/listview';
import { get, post } from '../lib/api';
import type { Project } from '../lib/compose';
import { dateTime, relative } from '../lib/format';
import { useResource, useSubmit } from '../lib/hooks';
import { navigate } from '../lib/router';
import { toast } from '../lib/toast';
import { ProjectBadge } from './ComposeProject';

/** The folder's own name, which the import proposes as the project's name. */
function folderName(path: string): string {
  const parts = path.trim().replace(/\/+$/, '').split('/');
  let last = parts.pop() ?? '';
  if (/\.ya?ml$/i.test(last)) last = parts.pop() ?? '';
  return last.replace(/[^A-Za-z0-9_.-]/g, '-');
}

function ImportDialog({ onClose }: { onClose: () => void }) {
  const [path, setPath] = useState('');
  const [name, setName] = useState('');
  const [named, setNamed] = useState(false);
  const { busy, error, setError, submit } = useSubmit();
  async function run() {
    if (!path.trim()) return setError('Enter the folder (or compose file) to import.');
    if (!name.trim()) return setError('Enter a name for the project.');
    await submit(async () => {
      const p = await post<Project>('compose/import', { name: name.trim(), path: path.trim() });
      toast('ok', `Imported ${p.name}`);
      onClose();
      navigate({ page: 'project', name: p.name, tab: 'services' });
    });
  }
  return (
    <FormDialog title="Import a compose project" onClose={onClose} onSubmit={run} busy={busy} error={error} submitLabel="Import">
      <label class="field">
        <span>Folder on the host</span>
        <input
          class="mono"
          value={path}
          placeholder="/srv/web or /srv/web/compose.yaml"
          autoFocus
          onInput={(e) => {
            const v = (e.target as HTMLInputElement).value;
            setPath(v);
            if (!named) setName(folderName(v));
          }}
        />
        <span class="hint">Its compose files and .env are copied into berth-keeper's project store; the folder itself is not changed or used afterwards.</span>
      </label>
      <label class="field">
        <span>Project name</span>
        <input
          class="mono"
          value={name}
          onInput={(e) => {
            setName((e.target as HTMLInputElement).value);
            setNamed(true);
          }}
        />
      </label>
    </FormDialog>
  );
}

function Actions({ p, onDone }: { p: Project; onDone: () => void }) {
  const [busy, setBusy] = useState<'start' | 'stop' | null>(null);
  const live = p.status === 'running' || p.status === 'partial';
  async function act(a: 'start' | 'stop') {
    setBusy(a);
    try {
      await post(`compose/${encodeURIComponent(p.name)}/${a}`);
      toast('ok', `${p.name} ${a === 'start' ? 'is up' : 'stopped'}`);
    } catch (e) {
      toast('error', `${a === 'start' ? 'Up' : 'Stop'} ${p.name}: ${(e as Error).message}`);
    } finally {
      setBusy(null);
      onDone();
    }
  }
  return (
    <div class="row-actions">
      {p.status !== 'running' && (
        <Button small collapse icon="play" busy={busy === 'start'} disabled={busy !== null} onClick={() => act('start')} aria-label={`Up ${p.name}`} title={`docker compose up -d for ${p.name}`}>
          Up
        </Button>
      )}
      {live && (
        <Button small collapse icon="stop" busy={busy === 'stop'} disabled={busy !== null} onClick={() => act('stop')} aria-label={`Stop ${p.name}`}>
          Stop
        </Button>
      )}
    </div>
  );
}

const COLUMNS: Col<Project>[] = [
  { key: 'name', label: 'Project', width: 'minmax(0, 18fr)', class: 'cell-name', sort: (p) => p.name, cell: (p) => <Link to={{ page: 'project', name: p.name, tab: 'services' }}>{p.name}</Link> },
  { key: 'state', label: 'State', width: '110px', sort: (p) => p.status, cell: (p) => <ProjectBadge status={p.status} /> },
  {
    key: 'services',
    label: 'Services',
    width: 'minmax(0, 34fr)',
    class: 'cell-services',
    sort: (p) => (p.services ?? []).length,
    cell: (p) =>
      p.statusMessage ? (
        <span class="small text-bad server-message">{p.statusMessage}</span>
      ) : (p.services ?? []).length === 0 ? (
        <span class="muted small">no containers</span>
      ) : (
        (p.services ?? []).map((s) => (
          <span class="svc" key={s.name + (s.containerId ?? '')}>
            {s.name} <StateBadge state={s.status} />
          </span>
        ))
      ),
  },
  { key: 'files', label: 'Files', width: 'minmax(0, 16fr)', class: 'mono small break', sort: (p) => (p.files ?? []).map((f) => f.name).join(', '), cell: (p) => (p.files ?? []).map((f) => f.name).join(', ') },
  { key: 'saved', label: 'Saved', width: '140px', sort: (p) => p.updatedAt, descFirst: true, title: (p) => dateTime(p.updatedAt), cell: (p) => relative(p.updatedAt) },
];

export function ComposeList() {
  const list = useResource((signal) => get<Project[]>('compose', { signal }), 'compose', 15000);
  const [q, setQ] = useParam('q');
  const [sortParam, setSortParam] = useParam('sort');
  const sort = parseSort(sortParam, COLUMNS.map((c) => c.key), { key: 'name', desc: false });
  const [importing, setImporting] = useState(false);
  return (
    <>
      <PageHeader title="Compose projects" sub={list.data ? `${list.data.length} ${list.data.length === 1 ? 'project' : 'projects'}` : undefined}>
        <Button icon="folder" onClick={() => setImporting(true)}>
          Import…
        </Button>
        <Link to={{ page: 'compose-new' }} class="btn btn-primary">
          <Icon name="plus" /> <span>New project</span>
        </Link>
      </PageHeader>
      <ComposeToolBanner />
      <div class="toolbar">
        <label class="search">
          <Icon name="search" />
          <span class="sr-only">Filter projects</span>
          <input type="search" placeholder="Filter by project, service or file" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <ListTable
        id="compose-table"
        columns={COLUMNS}
        rows={list.data?.filter((p) => matchesFilter([p.name, ...(p.services ?? []).map((s) => s.name), ...(p.files ?? []).map((f) => f.name)], q))}
        rowKey={(p) => p.name}
        rowAttrs={(p) => ({ 'data-name': p.name })}
        sort={sort}
        onSort={(s) => setSortParam(sortText(s) === 'name' ? '' : sortText(s))}
        actions={(p) => <Actions p={p} onDone={list.reload} />}
        actionsWidth="150px"
        keyboard
        loading="Asking compose about the projects"
        error={list.error}
        retry={list.reload}
        empty={
          q ? (
            <>No project matches “{q}”.</>
          ) : (
            <>
              No compose projects yet. <Link to={{ page: 'compose-new' }}>Write one</Link> or import a folder that has a compose file.
            </>
          )
        }
      />
      {importing && <ImportDialog onClose={() => setImporting(false)} />}
    </>
  );
}
