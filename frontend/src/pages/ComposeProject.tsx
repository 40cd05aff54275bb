// One compose project: its services and their state with up, stop, restart,
// pull and down, whose output shows as it arrives; its files in the YAML
// editor; its logs followed live; its image builds. And the page that
// creates a project.
import { useEffect, useState } from 'preact/hooks';
import { ComposeEditor, primaryOf, type Draft } from '../components/ComposeEditor';
import { ComposeToolBanner } from '../components/ComposeToolBanner';
import { ListTable } from '../components/ListTable';
import { TaskOutput } from '../components/TaskOutput';
import { PortChips, portChips } from '../components/Ports';
import { Alert, Badge, Button, ConfirmDialog, ErrorPanel, Link, Mono, PageHeader, Spinner, StateBadge } from '../components/ui';
import { t, tx, type Key } from '../i18n';
import { del, get, post, put, stream } from '../lib/api';
import type { CommandResult, ComposeService, Project } from '../lib/compose';
import { dateTime } from '../lib/format';
import { useResource, useSubmit } from '../lib/hooks';
import { navigate, type ProjectTab } from '../lib/router';
import { type TaskSource, type TaskStatus, useTaskStream } from '../lib/task';
import { toast } from '../lib/toast';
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

type Action = 'up' | 'stop' | 'restart' | 'recreate' | 'down' | 'pull';
const ACTIONS: Record<Action, { label: Key; command: string }> = {
  up: { label: 'compose.up', command: 'docker compose up -d' },
  stop: { label: 'action.stop', command: 'docker compose stop' },
  restart: { label: 'action.restart', command: 'docker compose restart' },
  recreate: { label: 'project.recreate', command: 'docker compose up -d --force-recreate' },
  down: { label: 'project.down', command: 'docker compose down --remove-orphans' },
  pull: { label: 'images.pull', command: 'docker compose pull' },
};

const isAction = (a: string | undefined): a is Action => !!a && a in ACTIONS;

/**
 * The project's actions (up, down, ...) run on the server as tasks whose
 * output is followed live. Opening the page finds an action that still runs
 * (started here before a reload, or in another tab) and follows it.
 */
function useProjectActions(name: string, onFinished: (t: TaskStatus) => void) {
  const path = `compose/${enc(name)}/actions/stream`;
  const [source, setSource] = useState<TaskSource | null>({ path, onlyRunning: true });
  const [asked, setAsked] = useState<{ action: Action; error?: string } | null>(null);
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const view = useTaskStream(source, onFinished);

  useEffect(() => {
    setSource({ path, onlyRunning: true });
    setAsked(null);
  }, [path]);

  async function start(action: Action) {
    setStarting(true);
    setAsked({ action });
    setSource(null);
    try {
      const task = await post<TaskStatus>(`compose/${enc(name)}/actions`, { action });
      setSource({ path, taskId: task.id });
    } catch (e) {
      setAsked({ action, error: (e as Error).message });
    } finally {
      setStarting(false);
    }
  }

  async function stop() {
    if (!view.task) return;
    setStopping(true);
    try {
      await post(`compose/${enc(name)}/actions/stop`, undefined, { query: { taskId: view.task.id } });
    } catch (e) {
      toast('error', (e as Error).message);
    } finally {
      setStopping(false);
    }
  }

  const action = isAction(view.task?.action) ? view.task.action : asked?.action;
  const running = starting || view.task?.status === 'running';
  const close = () => {
    setSource(null);
    setAsked(null);
  };
  const error = asked?.error ?? view.error;
  return { view, action, running, starting, stopping, error, shown: !!action && (starting || !!view.task || !!error), start, stop, close };
}

/** The tool lists services in no set order: the table keeps one, by name. */
const byName = (a: ComposeService, b: ComposeService) => a.name.localeCompare(b.name) || (a.containerId ?? '').localeCompare(b.containerId ?? '');

function ServicesTable({ services }: { services: ComposeService[] }) {
  if (services.length === 0) return <p class="muted pad">{t('project.noContainers')}</p>;
  return (
    <ListTable
      id="services-table"
      rows={[...services].sort(byName)}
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
  const [confirm, setConfirm] = useState<Action | 'delete' | null>(null);
  const [saved, setSaved] = useState<Project>();
  const p = saved ?? project.data;
  const st = state.data;
  const services = st?.services ?? [];
  const actions = useProjectActions(name, (task) => {
    if (task.status === 'succeeded' && isAction(task.action)) toast('ok', `${t(ACTIONS[task.action].label)}: ${name}`);
    state.reload();
  });
  const running = actions.running;

  function act(a: Action) {
    if (running) return;
    setConfirm(null);
    actions.start(a);
  }

  const button = (a: Action, icon: 'play' | 'stop' | 'restart' | 'broom' | 'download', variant?: 'primary' | 'danger', ask?: boolean) => (
    <Button key={a} data-write icon={icon} variant={variant} collapse busy={running && actions.action === a} disabled={running && actions.action !== a} onClick={() => (ask ? setConfirm(a) : act(a))} title={ACTIONS[a].command}>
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
        {button('pull', 'download')}
        {button('down', 'broom', undefined, true)}
        <Button data-write icon="trash" variant="danger" collapse disabled={running || !p} onClick={() => setConfirm('delete')}>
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
      {actions.shown && actions.action && tab === 'services' && (
        <TaskOutput
          command={ACTIONS[actions.action].command}
          action={actions.action}
          task={actions.view.task}
          lines={actions.view.lines}
          error={actions.error}
          onStop={actions.stop}
          stopping={actions.stopping}
          onClose={actions.close}
        />
      )}
      {tab === 'services' && (
        <section class="card" aria-label={t('compose.services')}>
          <div class="card-head">
            <h2>{t('compose.services')}</h2>
            <div class="card-actions">
              <Button data-write small icon="restart" busy={running && actions.action === 'recreate'} disabled={running} onClick={() => act('recreate')} title={ACTIONS.recreate.command}>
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
