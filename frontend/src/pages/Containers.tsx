// The container list: all or running ones, filtered, sorted by any column,
// grouped by compose project, with each row's actions and actions on many
// selected containers at once. Filter, sort, view and grouping are kept in
// the address.
import { useMemo, useState } from 'preact/hooks';
import { BulkDialog } from '../components/BulkDialog';
import { ContainerActions } from '../components/ContainerActions';
import { Icon } from '../components/icons';
import { ListTable, type Col } from '../components/ListTable';
import { PortChips, portChips } from '../components/Ports';
import { PruneDialog } from '../components/PruneDialog';
import { Badge, Button, Link, PageHeader, StateBadge } from '../components/ui';
import { get } from '../lib/api';
import type { BulkAction } from '../lib/bulk';
import type { Project } from '../lib/compose';
import { t, tx } from '../i18n';
import { dateTime, relative, shortId } from '../lib/format';
import { useResource } from '../lib/hooks';
import { matchesFilter, parseSort, sortText, useParam } from '../lib/listview';
import type { Container } from '../lib/types';

export const PROJECT_LABEL = 'com.docker.compose.project';

const projectOf = (c: Container) => c.labels?.[PROJECT_LABEL] || undefined;


const columns = (): Col<Container>[] => [
  {
    key: 'name',
    label: t('col.name'),
    width: 'minmax(0, 22fr)',
    class: 'cell-name',
    sort: (c) => c.name,
    cell: (c) => (
      <>
        <Link to={{ page: 'container', id: c.id, tab: 'info' }}>{c.name || shortId(c.id)}</Link>
        <div class="muted small mono">{shortId(c.id)}</div>
      </>
    ),
  },
  { key: 'state', label: t('col.state'), width: '104px', sort: (c) => c.status, cell: (c) => <StateBadge state={c.status} /> },
  {
    key: 'image',
    label: t('col.image'),
    width: 'minmax(0, 20fr)',
    class: 'cell-image',
    sort: (c) => c.image,
    title: (c) => c.image,
    cell: (c) => (c.imageId ? <Link to={{ page: 'image', id: c.imageId }}>{c.image}</Link> : c.image),
  },
  {
    key: 'ports',
    label: t('col.ports'),
    width: 'minmax(0, 28fr)',
    class: 'cell-ports',
    sort: (c) => Math.min(...(c.ports ?? []).map((p) => p.publicPort ?? Infinity), Infinity) || undefined,
    cell: (c) => <PortChips chips={portChips(c.ports)} />,
  },
  {
    key: 'created',
    label: t('col.created'),
    width: '136px',
    sort: (c) => c.created,
    descFirst: true,
    title: (c) => dateTime(c.created),
    cell: (c) => relative(c.created),
  },
];
const KEYS = columns().map((c) => c.key);

/** A compose project's state from its containers: running, partial or stopped. */
export function projectState(cs: Container[]): 'running' | 'partial' | 'stopped' {
  const up = cs.filter((c) => c.status === 'running').length;
  return up === 0 ? 'stopped' : up === cs.length ? 'running' : 'partial';
}
const PROJECT_TONE = { running: 'ok', partial: 'warn', stopped: 'muted' } as const;

export function Containers() {
  const COLUMNS = useMemo(columns, []);
  const [q, setQ] = useParam('q');
  const [show, setShow] = useParam('show');
  const [sortParam, setSortParam] = useParam('sort');
  const [grouping, setGrouping] = useParam('group');
  const runningOnly = show === 'running';
  const grouped = grouping !== 'off';
  const sort = parseSort(sortParam, KEYS, { key: 'name', desc: false });
  // (The page's loader asks for this list before the app runs; see loader.js.)
  const list = useResource(
    (signal) => get<Container[]>('containers', { signal, query: { all: runningOnly ? 'false' : 'true' } }),
    `containers:${runningOnly}`,
    10000,
  );
  // The projects berth-keeper keeps, whose heads link to their pages: asked
  // for once the list shows a container of a compose project.
  const projectsShown = grouped && !!list.data?.some(projectOf);
  const projects = useResource(
    (signal) => (projectsShown ? get<Project[]>('compose', { signal }) : Promise.resolve(undefined)),
    `compose-names:${projectsShown}`,
  );
  const known = useMemo(() => new Set((projects.data ?? []).map((p) => p.name)), [projects.data]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [bulk, setBulk] = useState<BulkAction | null>(null);
  const [pruning, setPruning] = useState(false);

  const rows = useMemo(
    () => list.data?.filter((c) => matchesFilter([c.name, c.image, projectOf(c), c.id.startsWith(q.trim()) ? c.id : ''], q)),
    [list.data, q],
  );
  // Only what is on the list stays selected.
  const chosen = (list.data ?? []).filter((c) => selected.has(c.id));
  const byProject = useMemo(() => {
    const m = new Map<string, Container[]>();
    for (const c of list.data ?? []) {
      const p = projectOf(c);
      if (p) m.set(p, [...(m.get(p) ?? []), c]);
    }
    return m;
  }, [list.data]);

  return (
    <>
      <PageHeader
        title={t('route.containers')}
        sub={list.data ? t(runningOnly ? 'containers.countRunning' : 'containers.countAll', { count: list.data.length }) : undefined}
      >
        <Button icon="broom" data-write collapse onClick={() => setPruning(true)}>
          {t('common.cleanUp')}
        </Button>
        <Link to={{ page: 'container-new' }} class="btn btn-primary">
          <Icon name="plus" /> <span>{t('route.container-new')}</span>
        </Link>
      </PageHeader>
      <div class="toolbar">
        <label class="search">
          <Icon name="search" />
          <span class="sr-only">{t('containers.filter')}</span>
          <input type="search" placeholder={t('containers.filterPlaceholder')} value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        </label>
        <div class="segmented" role="group" aria-label={t('containers.which')}>
          <button type="button" aria-pressed={!runningOnly} onClick={() => setShow('')}>
            {t('containers.all')}
          </button>
          <button type="button" aria-pressed={runningOnly} onClick={() => setShow('running')}>
            {t('containers.running')}
          </button>
        </div>
        <label class="check">
          <input type="checkbox" checked={grouped} onChange={(e) => setGrouping((e.target as HTMLInputElement).checked ? '' : 'off')} />
          <span>{t('containers.group')}</span>
        </label>
        <Button icon="refresh" iconOnly busy={list.loading && !!list.data} onClick={list.reload} title={t('common.refresh')}>
          {t('common.refresh')}
        </Button>
      </div>
      {chosen.length > 0 && (
        <div class="bulk-bar" role="region" aria-label={t('containers.selectedRegion')} data-write>
          <strong>{t('containers.selected', { count: chosen.length })}</strong>
          <Button small icon="play" onClick={() => setBulk('start')}>
            {t('action.start')}
          </Button>
          <Button small icon="stop" onClick={() => setBulk('stop')}>
            {t('action.stop')}
          </Button>
          <Button small icon="restart" onClick={() => setBulk('restart')}>
            {t('action.restart')}
          </Button>
          <Button small icon="trash" variant="danger" onClick={() => setBulk('remove')}>
            {t('action.remove')}
          </Button>
          <Button small variant="ghost" onClick={() => setSelected(new Set())}>
            {t('common.clear')}
          </Button>
        </div>
      )}
      <ListTable
        id="containers-table"
        columns={COLUMNS}
        rows={list.data && rows}
        rowKey={(c) => c.id}
        rowLabel={(c) => c.name}
        rowAttrs={(c) => ({ 'data-name': c.name, 'data-project': projectOf(c) })}
        loading={t('containers.loading')}
        error={list.error}
        retry={list.reload}
        sort={sort}
        onSort={(s) => setSortParam(sortText(s) === 'name' ? '' : sortText(s))}
        selection={{ selected, onChange: setSelected }}
        actions={(c) => <ContainerActions c={c} compact onChanged={list.reload} />}
        actionsWidth="168px"
        keyboard
        groups={
          grouped
            ? {
                of: projectOf,
                collapsed,
                onToggle: (g) => {
                  const next = new Set(collapsed);
                  if (next.has(g)) next.delete(g);
                  else next.add(g);
                  setCollapsed(next);
                },
                head: (g, shown) => {
                  const all = byProject.get(g) ?? shown;
                  const state = projectState(all);
                  return (
                    <>
                      <strong class="lt-group-name">{g}</strong>
                      <Badge tone={PROJECT_TONE[state]}>{t(`project.${state}`)}</Badge>
                      <span class="muted small">
                        {t('containers.groupRunning', { running: all.filter((c) => c.status === 'running').length, count: all.length })}
                      </span>
                      {known.has(g) ? (
                        <Link to={{ page: 'project', name: g, tab: 'services' }} class="small">
                          {t('containers.openProject')}
                        </Link>
                      ) : (
                        projects.data && <span class="muted small">{t('containers.notManaged')}</span>
                      )}
                    </>
                  );
                },
              }
            : undefined
        }
        empty={
          q ? (
            t('containers.noMatch', { q })
          ) : runningOnly ? (
            t('overview.noneRunning')
          ) : (
            <>{tx('containers.none', { link: <Link to={{ page: 'container-new' }}>{t('containers.createOne')}</Link> })}</>
          )
        }
      />
      {bulk && (
        <BulkDialog
          action={bulk}
          targets={chosen.map((c) => ({ id: c.id, name: c.name || shortId(c.id), status: c.status }))}
          onClose={() => {
            setBulk(null);
            list.reload();
          }}
          onFinished={(failed) => {
            setSelected(new Set(failed));
            list.reload();
          }}
        />
      )}
      <PruneDialog open={pruning} kind="containers" onClose={() => setPruning(false)} onDone={list.reload} />
    </>
  );
}


