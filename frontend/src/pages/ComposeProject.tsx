// One compose project: its services and their state with up, stop, restart,
// down and their output; its files in the YAML editor; its logs followed
// live; its image builds. And the page that creates a project.
import { useEffect, useState } from 'preact/hooks';
import { ComposeEditor, primaryOf, type Draft } from '../components/ComposeEditor';
import { ComposeToolBanner } from '../components/ComposeToolBanner';
import { ListTable } from '../components/ListTable';
import { PortChips, portChips } from '../components/Ports';
import { Alert, Badge, Button, ConfirmDialog, ErrorPanel, Link, Mono, PageHeader, Spinner, StateBadge } from '../components/ui';
import { t, tx, type Key } from '../i18n';
import { del, get, post, put, stream } from '../lib/api';
import type { CommandResult, ComposeService, Project } from '../lib/compose';
import { dateTime } from '../lib/format';
import { useResource, useSubmit } from '../lib/hooks';
import { navigate, type ProjectTab } from '../lib/router';
import { toast } from '../lib/toast';
import type { Container, Network } from '../lib/types';
import { ComposeBuild } from './ComposeBuild';
import { errorText, Logs, type LogSource } from './Logs';

const TABS: { tab: ProjectTab; label: Key }[] = [
  { tab: 'services', label: 'compose.services' },
  { tab: 'files', label: 'compose.files' },
  { tab: 'logs', label: 'container.tab.logs' },
  { tab: 'build', label: 'build.title' },
];

export const PROJECT_TONE: Record<string, string> = { running: 'ok', partial: 'warn', exited: 'muted', stopped: 'muted', error: 'bad', unknown: 'muted' };

export function ProjectBadge({ status }: { status?: string }) {
  return <Badge tone={PROJECT_TONE[status ?? 'unknown'] ?? 'muted'}>{status && status in PROJECT_TONE ? t(`project.${status as keyof typeof PROJECT_TONE}` as Key) : status || t('state.unknown')}</Badge>;
}

const enc = encodeURIComponent;

// Unsaved edits of each project, kept while the user looks at other tabs.
const drafts = new Map<string, { draft: Draft; base: string }>();

function draftOf(p: Project): Draft {
  return { files: (p.files ?? []).map((f) => ({ name: f.name, content: f.content ?? '', primary: f.primary })), env: p.env ?? '', primaryFile: p.primaryFile ?? 'compose.yaml' };
}

/** The name compose gives a project in its labels: lower case, only letters, digits, "-" and "_". */
function labelName(name: string): string {
  return name.toLowerCase().replace(/[^-_a-z0-9]/g, '');
}

/**
 * Takes a project down without deleting it: removes the containers and
 * networks compose made for it (found by their compose labels). The
 * server's only "down" also deletes the project's folder.
 */
async function down(name: string): Promise<CommandResult> {
  const label = labelName(name);
  const mine = (labels: Record<string, string> | null) => labels?.['com.docker.compose.project'] === label;
  const out: string[] = [];
  const containers = (await get<Container[]>('containers', { query: { all: 'true' } })).filter((c) => mine(c.labels));
  for (const c of containers) {
    await del(`containers/${enc(c.id)}`, { query: { force: 'true' } });
    out.push(`Container ${c.name} removed`);
  }
  const networks = (await get<Network[]>('networks')).filter((n) => mine(n.labels));
  for (const n of networks) {
    await del(`networks/${enc(n.id)}`);
    out.push(`Network ${n.name} removed`);
  }
  if (out.length === 0) out.push(t('project.nothingToRemove'));
  return { stdout: out.join('\n'), stderr: '', exitCode: 0 };
}

type Action = 'up' | 'stop' | 'restart' | 'recreate' | 'down';
const ACTIONS: Record<Action, { label: Key; run: (name: string) => Promise<CommandResult>; command: string }> = {
  up: { label: 'compose.up', command: 'docker compose up -d', run: (n) => post(`compose/${enc(n)}/start`) },
  stop: { label: 'action.stop', command: 'docker compose stop', run: (n) => post(`compose/${enc(n)}/stop`) },
  restart: { label: 'action.restart', command: 'docker compose restart', run: (n) => post(`compose/${enc(n)}/restart`) },
  recreate: { label: 'project.recreate', command: 'docker compose up -d --force-recreate', run: (n) => post(`compose/${enc(n)}/restart`, undefined, { query: { recreate: 'true' } }) },
  down: { label: 'project.down', command: 'remove the containers and networks', run: down },
};
// What an action runs, as its button's title and the output's heading says it.
const commandText = (a: Action) => (a === 'down' ? t('project.downCommand') : ACTIONS[a].command);

function Output({ out, onClose }: { out: { action: Action; result?: CommandResult; error?: string }; onClose: () => void }) {
  const text = [out.result?.stderr, out.result?.stdout].filter((x) => x && x.trim()).join('\n').trim();
  return (
    <section class={`card output ${out.error ? 'output-bad' : ''}`} aria-label={t('project.output')} data-action={out.action}>
      <div class="card-head">
        <h2>
          <Mono>{commandText(out.action)}</Mono> {out.error ? <Badge tone="bad">{t('bulk.failed')}</Badge> : <Badge tone="ok">{t('bulk.done')}</Badge>}
        </h2>
        <div class="card-actions">
          <Button small iconOnly variant="ghost" icon="x" onClick={onClose} title={t('project.closeOutput')}>
            {t('project.closeOutput')}
          </Button>
        </div>
      </div>
      {out.error && <p class="text-bad server-message pad-x">{out.error}</p>}
      {text ? <pre class="command-output">{text}</pre> : !out.error && <p class="muted small pad-x">{t('project.noOutput')}</p>}
    </section>
  );
}

function ServicesTable({ services }: { services: ComposeService[] }) {
  if (services.length === 0) return <p class="muted pad">{t('project.noContainers')}</p>;
  return (
    <ListTable
      id="services-table"
      rows={services}
      rowKey={(s) => s.name + (s.containerId ?? '')}
      rowAttrs={(s) => ({ 'data-service': s.name })}
      columns={[
        { key: 'service', label: t('project.service'), width: 'minmax(0, 1fr)', class: 'cell-name', cell: (s) => <strong>{s.name}</strong> },
        {
          key: 'state',
          label: t('col.state'),
          width: 'minmax(0, 1fr)',
          cell: (s) => (
            <div>
              <StateBadge state={s.status} /> {s.health && <Badge tone={s.health === 'healthy' ? 'ok' : 'warn'}>{s.health}</Badge>}
              {s.exitCode ? <span class="muted small"> {t('project.exit', { code: s.exitCode })}</span> : null}
              {s.rawStatus && s.rawStatus.toLowerCase() !== s.status && <div class="muted small">{s.rawStatus}</div>}
            </div>
          ),
        },
        { key: 'image', label: t('col.image'), width: 'minmax(0, 1.4fr)', class: 'mono small break', cell: (s) => s.image },
        {
          key: 'ports',
          label: t('col.ports'),
          width: 'minmax(0, 1fr)',
          cell: (s) => (
            <PortChips
              chips={portChips(
                (s.ports ?? []).map((p) => ({ publicPort: p.publishedPort, privatePort: p.targetPort ?? 0, type: p.protocol || 'tcp' })),
              )}
            />
          ),
        },
        {
          key: 'container',
          label: t('overview.container'),
          width: '130px',
          cell: (s) => (s.containerId ? <Link to={{ page: 'container', id: s.containerId, tab: 'info' }}>{s.containerId.slice(0, 12)}</Link> : '–'),
        },
      ]}
    />
  );
}

function DeleteDialog({ p, onClose }: { p: Project; onClose: () => void }) {
  const [volumes, setVolumes] = useState(false);
  const { busy, error, submit } = useSubmit();
  const folder = p.path.replace(/\/[^/]*$/, '');
  async function run() {
    if (await submit(() => del(`compose/${enc(p.name)}`, { query: { deleteVolumes: volumes ? 'true' : undefined } }))) {
      toast('ok', t('project.deleted', { name: p.name }));
      drafts.delete(p.name);
      onClose();
      navigate({ page: 'compose' });
    }
  }
  return (
    <ConfirmDialog title={t('project.deleteTitle', { name: p.name })} confirmLabel={t('project.deleteConfirm')} busy={busy} error={error} onClose={onClose} onConfirm={run}>
      <p>
        {tx('project.deleteText', { down: <Mono>docker compose down</Mono>, folder: <Mono>{folder}</Mono> })}
      </p>
      <ul class="small">
        {(p.files ?? []).map((f) => (
          <li key={f.name} class="mono">
            {f.name}
          </li>
        ))}
        {p.env && <li class="mono">.env</li>}
        <li>{t('project.otherFiles')}</li>
      </ul>
      <label class="check">
        <input type="checkbox" checked={volumes} onChange={(e) => setVolumes((e.target as HTMLInputElement).checked)} />
        <span>{t('project.deleteVolumes')}</span>
      </label>
      {!volumes && <p class="small muted">{t('project.volumesKept')}</p>}
    </ConfirmDialog>
  );
}

function composeLogs(name: string, service: string): LogSource {
  return {
    key: `compose:${name}:${service}`,
    name: service ? `${name}-${service}` : name,
    download: async (signal) => (await get<CommandResult>(`compose/${enc(name)}/logs`, { query: { tail: 'all', service: service || undefined }, signal })).stdout,
    read: async ({ follow, tail }, signal, push, fail) => {
      const query = { tail: tail === 'all' ? 'all' : tail, service: service || undefined };
      if (!follow) {
        const r = await get<CommandResult>(`compose/${enc(name)}/logs`, { query, signal });
        for (const line of r.stdout.split('\n')) if (line) push(JSON.stringify({ line, stream: 'stdout' }));
        return;
      }
      await stream(`compose/${enc(name)}/logs/stream`, {
        query,
        signal,
        onEvent: (ev, data) => {
          if (ev === 'line') push(data);
          else if (ev === 'error') fail(errorText(data));
        },
      });
    },
  };
}

function ProjectLogs({ name, services }: { name: string; services: string[] }) {
  const [service, setService] = useState('');
  return (
    <Logs
      source={composeLogs(name, service)}
      ended={t('project.logsEnded')}
      tools={
        <label class="inline-field">
          <span>{t('project.service')}</span>
          <select value={service} onChange={(e) => setService((e.target as HTMLSelectElement).value)}>
            <option value="">{t('create.all')}</option>
            {services.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
      }
    />
  );
}

function Files({ p, onSaved }: { p: Project; onSaved: (p: Project) => void }) {
  const base = JSON.stringify(draftOf(p));
  const kept = drafts.get(p.name);
  const [draft, setDraftState] = useState<Draft>(kept && kept.base === base ? kept.draft : draftOf(p));
  const { busy, error, setError, submit } = useSubmit();
  const dirty = JSON.stringify(draft) !== base;
  // An edit replaces the last refusal: the editor checks the new text itself.
  const setDraft = (d: Draft) => {
    setError(undefined);
    setDraftState(d);
    drafts.set(p.name, { draft: d, base });
  };
  useEffect(() => {
    if (!dirty) return;
    const warn = (e: BeforeUnloadEvent) => e.preventDefault();
    window.addEventListener('beforeunload', warn);
    return () => window.removeEventListener('beforeunload', warn);
  }, [dirty]);

  async function save() {
    await submit(async () => {
      const primary = primaryOf(draft);
      const saved = await put<Project>(`compose/${enc(p.name)}`, { env: draft.env, primaryFile: primary?.name, files: draft.files });
      drafts.delete(p.name);
      toast('ok', t('project.savedToast', { name: p.name }));
      onSaved(saved);
    });
  }
  return (
    <ComposeEditor
      draft={draft}
      setDraft={setDraft}
      saveError={error}
      toolbar={
        <>
          {dirty && <span class="muted small">{t('project.unsaved')}</span>}
          <Button small onClick={() => setDraft(draftOf(p))} disabled={!dirty || busy}>
            {t('project.discard')}
          </Button>
          <Button data-write small variant="primary" icon="save" busy={busy} disabled={!dirty} onClick={save}>
            {t('project.save')}
          </Button>
        </>
      }
    />
  );
}

export function ComposeProject({ name, tab }: { name: string; tab: ProjectTab }) {
  const project = useResource((signal) => get<Project>(`compose/${enc(name)}`, { signal }), `project:${name}`);
  // The run state comes with the list of all projects.
  const state = useResource(
    (signal) => get<Project[]>('compose', { signal }).then((all) => all.find((x) => x.name === name)),
    `project-state:${name}`,
    10000,
  );
  const [running, setRunning] = useState<Action | null>(null);
  const [confirm, setConfirm] = useState<Action | 'delete' | null>(null);
  const [out, setOut] = useState<{ action: Action; result?: CommandResult; error?: string } | null>(null);
  const [saved, setSaved] = useState<Project>();
  const p = saved ?? project.data;
  const st = state.data;
  const services = st?.services ?? [];

  async function act(a: Action) {
    if (running) return;
    setConfirm(null);
    setRunning(a);
    try {
      const result = await ACTIONS[a].run(name);
      setOut({ action: a, result });
      toast('ok', `${t(ACTIONS[a].label)}: ${name}`);
    } catch (e) {
      setOut({ action: a, error: (e as Error).message });
    } finally {
      setRunning(null);
      state.reload();
    }
  }

  const button = (a: Action, icon: 'play' | 'stop' | 'restart' | 'broom', variant?: 'primary' | 'danger', ask?: boolean) => (
    <Button key={a} icon={icon} variant={variant} collapse busy={running === a} disabled={!!running && running !== a} onClick={() => (ask ? setConfirm(a) : act(a))} title={commandText(a)}>
      {t(ACTIONS[a].label)}
    </Button>
  );

  return (
    <>
      <PageHeader
        title={name}
        sub={
          <>
            <Link to={{ page: 'compose' }}>← {t('route.compose')}</Link>
            {st && (
              <>
                {' '}
                · <ProjectBadge status={st.status} />
              </>
            )}
          </>
        }
      >
        {button('up', 'play', 'primary')}
        {button('stop', 'stop')}
        {button('restart', 'restart')}
        {button('down', 'broom', undefined, true)}
        <Button data-write icon="trash" variant="danger" collapse disabled={!!running || !p} onClick={() => setConfirm('delete')}>
          {t('project.delete')}
        </Button>
      </PageHeader>
      <ComposeToolBanner />
      <nav class="tabs" aria-label={t('project.views')}>
        {TABS.map((x) => (
          <Link key={x.tab} to={{ page: 'project', name, tab: x.tab }} class={x.tab === tab ? 'active' : undefined} aria-current={x.tab === tab ? 'page' : undefined}>
            {t(x.label)}
            {x.tab === 'files' && drafts.has(name) && tab !== 'files' && <span class="dot-warn" title={t('project.unsaved')} />}
          </Link>
        ))}
      </nav>
      {project.error && !p && <ErrorPanel error={project.error} retry={project.reload} />}
      {!p && !project.error && <Spinner label={t('project.reading')} />}
      {out && tab === 'services' && <Output out={out} onClose={() => setOut(null)} />}
      {tab === 'services' && (
        <section class="card" aria-label={t('compose.services')}>
          <div class="card-head">
            <h2>{t('compose.services')}</h2>
            <div class="card-actions">
              <Button small icon="restart" busy={running === 'recreate'} disabled={!!running} onClick={() => act('recreate')} title={ACTIONS.recreate.command}>
                {t('project.recreate')}
              </Button>
              <Button small icon="refresh" iconOnly busy={state.loading && !!st} onClick={state.reload} title={t('common.refresh')}>
                {t('common.refresh')}
              </Button>
            </div>
          </div>
          {st?.statusMessage && (
            <Alert tone="warn" title={t('project.stateUnread')}>
              <span class="server-message">{st.statusMessage}</span>
            </Alert>
          )}
          {state.error && !st && <ErrorPanel error={state.error} retry={state.reload} />}
          {st ? <ServicesTable services={services} /> : !state.error && state.loading && <Spinner label={t('project.asking')} />}
          {p && (
            <p class="muted small project-files">
              <span class="mono break">{p.path.replace(/\/[^/]*$/, '/')}</span> · {(p.files ?? []).map((f) => f.name).join(', ')}
              {p.env ? ', .env' : ''} · {t('project.savedAt', { time: dateTime(p.updatedAt) })}
            </p>
          )}
        </section>
      )}
      {p && tab === 'files' && (
        <Files
          p={p}
          onSaved={(next) => {
            setSaved(next);
            state.reload();
          }}
        />
      )}
      {tab === 'logs' && <ProjectLogs name={name} services={services.map((s) => s.name)} />}
      {tab === 'build' && <ComposeBuild name={name} />}
      {confirm === 'down' && (
        <ConfirmDialog title={t('project.downTitle', { name })} confirmLabel={t('project.down')} onClose={() => setConfirm(null)} onConfirm={() => act('down')}>
          <p>{t('project.downText')}</p>
        </ConfirmDialog>
      )}
      {confirm === 'delete' && p && <DeleteDialog p={p} onClose={() => setConfirm(null)} />}
    </>
  );
}

const TEMPLATE = `services:
  web:
    image: nginx:alpine
    ports:
      - "8080:80"
    restart: unless-stopped
`;

export function ComposeNew() {
  const [name, setName] = useState('');
  const [draft, setDraft] = useState<Draft>({ files: [{ name: 'compose.yaml', content: TEMPLATE, primary: true }], env: '', primaryFile: 'compose.yaml' });
  const { busy, error, setError, submit } = useSubmit();
  const nameOk = /^[A-Za-z0-9_.-]+$/.test(name.trim()) && name.trim() !== '.' && name.trim() !== '..';

  async function create() {
    if (!nameOk) return setError(t('project.badName'));
    await submit(async () => {
      const p = await post<Project>('compose', { name: name.trim(), env: draft.env, primaryFile: primaryOf(draft)?.name, files: draft.files });
      toast('ok', t('project.created', { name: p.name }));
      navigate({ page: 'project', name: p.name, tab: 'services' }, true);
    });
  }

  return (
    <>
      <PageHeader title={t('route.compose-new')} sub={<Link to={{ page: 'compose' }}>← {t('route.compose')}</Link>} />
      <ComposeToolBanner />
      <form
        class="card form-card"
        onSubmit={(e) => {
          e.preventDefault();
          create();
        }}
        noValidate
      >
        <label class="field">
          <span>{t('compose.projectName')}</span>
          <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} placeholder="web-shop" autoFocus required class="mono" />
          <span class="hint">
            {t('project.nameHint')} {name && !nameOk && <span class="text-bad">{t('project.nameChars')}</span>}
          </span>
        </label>
        <ComposeEditor
          draft={draft}
          setDraft={(d) => {
            setError(undefined);
            setDraft(d);
          }}
          saveError={error}
        />
        <div class="card-foot">
          <div class="spacer" />
          <Link to={{ page: 'compose' }} class="btn btn-default">
            <span>{t('common.cancel')}</span>
          </Link>
          <Button data-write type="submit" variant="primary" icon="plus" busy={busy}>
            {t('project.create')}
          </Button>
        </div>
      </form>
    </>
  );
}
