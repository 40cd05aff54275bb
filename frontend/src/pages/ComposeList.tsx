// Compose projects: each with its state and the state of each service, up and
// stop from the list, a new project, and an import from a folder on the host.
import { useMemo, useState } from 'preact/hooks';
import { ComposeToolBanner } from '../components/ComposeToolBanner';
import { Icon } from '../components/icons';
import { ListTable, type Col } from '../components/ListTable';
import { Button, FormDialog, Link, PageHeader, StateBadge } from '../components/ui';
import { matchesFilter, parseSort, sortText, useParam } from '../lib/listview';
import { t, tx } from '../i18n';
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
    if (!path.trim()) return setError(t('compose.needPath'));
    if (!name.trim()) return setError(t('compose.needName'));
    await submit(async () => {
      const p = await post<Project>('compose/import', { name: name.trim(), path: path.trim() });
      toast('ok', t('compose.imported', { name: p.name }));
      onClose();
      navigate({ page: 'project', name: p.name, tab: 'services' });
    });
  }
  return (
    <FormDialog title={t('compose.importTitle')} onClose={onClose} onSubmit={run} busy={busy} error={error} submitLabel={t('compose.import')}>
      <label class="field">
        <span>{t('compose.folder')}</span>
        <input
          class="mono"
          value={path}
          placeholder={t('compose.folderPlaceholder')}
          autoFocus
          onInput={(e) => {
            const v = (e.target as HTMLInputElement).value;
            setPath(v);
            if (!named) setName(folderName(v));
          }}
        />
        <span class="hint">{t('compose.importHint')}</span>
      </label>
      <label class="field">
        <span>{t('compose.projectName')}</span>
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
      toast('ok', t(a === 'start' ? 'compose.isUp' : 'compose.stopped', { name: p.name }));
    } catch (e) {
      toast('error', `${t(a === 'start' ? 'compose.upNamed' : 'compose.stopNamed', { name: p.name })}: ${(e as Error).message}`);
    } finally {
      setBusy(null);
      onDone();
    }
  }
  return (
    <div class="row-actions">
      {p.status !== 'running' && (
        <Button small collapse icon="play" busy={busy === 'start'} disabled={busy !== null} onClick={() => act('start')} aria-label={t('compose.upNamed', { name: p.name })} title={t('compose.upTitle', { name: p.name })}>
          {t('compose.up')}
        </Button>
      )}
      {live && (
        <Button small collapse icon="stop" busy={busy === 'stop'} disabled={busy !== null} onClick={() => act('stop')} aria-label={t('compose.stopNamed', { name: p.name })}>
          {t('action.stop')}
        </Button>
      )}
    </div>
  );
}

const columns = (): Col<Project>[] => [
  { key: 'name', label: t('compose.project'), width: 'minmax(0, 18fr)', class: 'cell-name', sort: (p) => p.name, cell: (p) => <Link to={{ page: 'project', name: p.name, tab: 'services' }}>{p.name}</Link> },
  { key: 'state', label: t('col.state'), width: '110px', sort: (p) => p.status, cell: (p) => <ProjectBadge status={p.status} /> },
  {
    key: 'services',
    label: t('compose.services'),
    width: 'minmax(0, 34fr)',
    class: 'cell-services',
    sort: (p) => (p.services ?? []).length,
    cell: (p) =>
      p.statusMessage ? (
        <span class="small text-bad server-message">{p.statusMessage}</span>
      ) : (p.services ?? []).length === 0 ? (
        <span class="muted small">{t('compose.noContainers')}</span>
      ) : (
        (p.services ?? []).map((s) => (
          <span class="svc" key={s.name + (s.containerId ?? '')}>
            {s.name} <StateBadge state={s.status} />
          </span>
        ))
      ),
  },
  { key: 'files', label: t('compose.files'), width: 'minmax(0, 16fr)', class: 'mono small break', sort: (p) => (p.files ?? []).map((f) => f.name).join(', '), cell: (p) => (p.files ?? []).map((f) => f.name).join(', ') },
  { key: 'saved', label: t('compose.saved'), width: '140px', sort: (p) => p.updatedAt, descFirst: true, title: (p) => dateTime(p.updatedAt), cell: (p) => relative(p.updatedAt) },
];

export function ComposeList() {
  const COLUMNS = useMemo(columns, []);
  const list = useResource((signal) => get<Project[]>('compose', { signal }), 'compose', 15000);
  const [q, setQ] = useParam('q');
  const [sortParam, setSortParam] = useParam('sort');
  const sort = parseSort(sortParam, COLUMNS.map((c) => c.key), { key: 'name', desc: false });
  const [importing, setImporting] = useState(false);
  return (
    <>
      <PageHeader title={t('route.compose')} sub={list.data ? t('compose.count', { count: list.data.length }) : undefined}>
        <Button icon="folder" onClick={() => setImporting(true)}>
          {t('compose.importEllipsis')}
        </Button>
        <Link to={{ page: 'compose-new' }} class="btn btn-primary">
          <Icon name="plus" /> <span>{t('compose.new')}</span>
        </Link>
      </PageHeader>
      <ComposeToolBanner />
      <div class="toolbar">
        <label class="search">
          <Icon name="search" />
          <span class="sr-only">{t('compose.filter')}</span>
          <input type="search" placeholder={t('compose.filterPlaceholder')} value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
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
        loading={t('compose.loading')}
        error={list.error}
        retry={list.reload}
        empty={
          q ? (
            t('compose.noMatch', { q })
          ) : (
            <>{tx('compose.none', { link: <Link to={{ page: 'compose-new' }}>{t('compose.writeOne')}</Link> })}</>
          )
        }
      />
      {importing && <ImportDialog onClose={() => setImporting(false)} />}
    </>
  );
}
