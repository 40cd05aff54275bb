// The container list: all or running ones, filtered by name, with their
// actions.
import { useMemo, useState } from 'preact/hooks';
import { ContainerActions } from '../components/ContainerActions';
import { Icon } from '../components/icons';
import { Button, Link, ListTable, PageHeader, StateBadge } from '../components/ui';
import { get } from '../lib/api';
import { byName, dateTime, relative, shortId } from '../lib/format';
import { useResource } from '../lib/hooks';
import type { Container, PortMapping } from '../lib/types';

/** "8080→80/tcp", with the host address when it is not a wildcard; duplicates of IPv4/IPv6 wildcards folded. */
export function formatPorts(ports: PortMapping[] | null | undefined): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const p of ports ?? []) {
    const ip = p.ip && p.ip !== '0.0.0.0' && p.ip !== '::' ? `${p.ip.includes(':') ? `[${p.ip}]` : p.ip}:` : '';
    const text = p.publicPort ? `${ip}${p.publicPort}→${p.privatePort}/${p.type}` : `${p.privatePort}/${p.type}`;
    if (!seen.has(text)) {
      seen.add(text);
      out.push(text);
    }
  }
  return out;
}

function readQuery(): { q: string; running: boolean } {
  const p = new URLSearchParams(location.search);
  return { q: p.get('q') ?? '', running: p.get('show') === 'running' };
}

function writeQuery(q: string, running: boolean): void {
  const p = new URLSearchParams();
  if (q) p.set('q', q);
  if (running) p.set('show', 'running');
  const search = p.toString();
  history.replaceState(null, '', location.pathname + (search ? `?${search}` : ''));
}

export function Containers() {
  const initial = readQuery();
  const [q, setQ] = useState(initial.q);
  const [runningOnly, setRunningOnly] = useState(initial.running);
  // (The page's loader asks for this list before the app runs; see loader.js.)
  const list = useResource(
    (signal) => get<Container[]>('containers', { signal, query: { all: runningOnly ? 'false' : 'true' } }),
    `containers:${runningOnly}`,
    10000,
  );
  const rows = useMemo(() => {
    const needle = q.trim().toLowerCase();
    const all = list.data ?? [];
    const filtered = needle
      ? all.filter((c) => c.name.toLowerCase().includes(needle) || c.id.startsWith(needle) || c.image.toLowerCase().includes(needle))
      : all;
    return [...filtered].sort((a, b) => byName(a.name, b.name));
  }, [list.data, q]);

  const update = (nq: string, nr: boolean) => {
    setQ(nq);
    setRunningOnly(nr);
    writeQuery(nq, nr);
  };

  return (
    <>
      <PageHeader
        title="Containers"
        sub={list.data ? `${list.data.length} ${runningOnly ? 'running' : 'in all'}` : undefined}
      >
        <Link to={{ page: 'container-new' }} class="btn btn-primary">
          <Icon name="plus" /> <span>New container</span>
        </Link>
      </PageHeader>
      <div class="toolbar">
        <label class="search">
          <Icon name="search" />
          <span class="sr-only">Filter containers by name</span>
          <input
            type="search"
            placeholder="Filter by name, image or id"
            value={q}
            onInput={(e) => update((e.target as HTMLInputElement).value, runningOnly)}
          />
        </label>
        <div class="segmented" role="group" aria-label="Which containers">
          <button type="button" aria-pressed={!runningOnly} onClick={() => update(q, false)}>
            All
          </button>
          <button type="button" aria-pressed={runningOnly} onClick={() => update(q, true)}>
            Running
          </button>
        </div>
        <Button icon="refresh" iconOnly busy={list.loading && !!list.data} onClick={list.reload} title="Refresh">
          Refresh
        </Button>
      </div>
      <ListTable
        id="containers-table"
        template="minmax(0, 22fr) 104px minmax(0, 26fr) minmax(0, 24fr) 150px 168px"
        columns={['Name', 'State', 'Image', 'Ports', 'Created']}
        loading="Loading containers"
        error={list.error}
        retry={list.reload}
        empty={
          q ? (
            <>No container matches “{q}”.</>
          ) : runningOnly ? (
            'No container is running.'
          ) : (
            <>
              No containers yet. <Link to={{ page: 'container-new' }}>Create one</Link>.
            </>
          )
        }
      >
              {list.data &&
                rows.map((c) => (
                <div role="row" class="lt-row" key={c.id} data-name={c.name}>
                  <div role="cell" data-label="Name" class="cell-name">
                    <Link to={{ page: 'container', id: c.id, tab: 'info' }}>{c.name || shortId(c.id)}</Link>
                    <div class="muted small mono">{shortId(c.id)}</div>
                  </div>
                  <div role="cell" data-label="State">
                    <StateBadge state={c.status} />
                  </div>
                  <div role="cell" data-label="Image" class="cell-image" title={c.image}>
                    {c.image}
                  </div>
                  <div role="cell" data-label="Ports" class="cell-ports">
                    {formatPorts(c.ports).map((p) => (
                      <span class="chip" key={p}>
                        {p}
                      </span>
                    ))}
                  </div>
                  <div role="cell" data-label="Created" title={dateTime(c.created)}>
                    {relative(c.created)}
                  </div>
                  <div role="cell" class="actions-col">
                    <ContainerActions c={c} compact onChanged={list.reload} />
                  </div>
                </div>
              ))}
      </ListTable>
    </>
  );
}
