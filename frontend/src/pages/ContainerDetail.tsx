// One container: its configuration, logs, statistics and a terminal, each a
// tab with its own address.
import { ContainerActions } from '../components/ContainerActions';
import { ListTable } from '../components/ListTable';
import { PortChips, portChips } from '../components/Ports';
import { Badge, Card, ErrorPanel, KV, Link, Mono, PageHeader, PairList, RawRecord, Spinner, StateBadge, envPairs } from '../components/ui';
import { get } from '../lib/api';
import { dateTime, bytes, shortId } from '../lib/format';
import { useResource } from '../lib/hooks';
import { lazy } from '../lib/lazy';
import { navigate, type ContainerTab } from '../lib/router';
import type { ContainerDetail as Detail } from '../lib/types';
import { Logs } from './Logs';

const Stats = lazy(() => import('./Stats').then((m) => m.Stats), 'charts');
const loadTerminal = () => import('./Terminal').then((m) => m.Terminal);
const Terminal = lazy(loadTerminal, 'terminal');

const TABS: { tab: ContainerTab; label: string }[] = [
  { tab: 'info', label: 'Details' },
  { tab: 'logs', label: 'Logs' },
  { tab: 'stats', label: 'Statistics' },
  { tab: 'terminal', label: 'Terminal' },
];

function statusOf(d: Detail): string {
  if (d.state.paused) return 'paused';
  if (d.state.restarting) return 'restarting';
  if (d.state.running) return 'running';
  return (d.state.status || 'unknown').toLowerCase();
}

function List({ items }: { items: string[] | null | undefined }) {
  if (!items || items.length === 0) return <span class="muted">–</span>;
  return <Mono>{items.map((w) => (/\s/.test(w) || w === '' ? JSON.stringify(w) : w)).join(' ')}</Mono>;
}

function Info({ d }: { d: Detail }) {
  const nets = Object.entries(d.networks ?? {});
  const labels = Object.entries(d.labels ?? {});
  return (
    <div class="detail-grid">
      <Card title="Container">
        <KV
          items={[
            ['ID', <Mono>{d.id}</Mono>],
            ['Image', <Link to={{ page: 'image', id: d.imageId }}><Mono>{d.image}</Mono></Link>],
            ['Image ID', <Mono title={d.imageId}>{shortId(d.imageId)}</Mono>],
            ['Created', dateTime(d.created)],
            ['State', `${d.state.status}${d.state.pid ? ` (pid ${d.state.pid})` : ''}`],
            ['Started', dateTime(d.state.startedAt)],
            ['Finished', dateTime(d.state.finishedAt)],
          ]}
        />
      </Card>
      <Card title="Configuration">
        <KV
          items={[
            ['Command', <List items={d.config.cmd} />],
            ['Entrypoint', <List items={d.config.entrypoint} />],
            ['Working directory', d.config.workingDir && <Mono>{d.config.workingDir}</Mono>],
            ['Restart policy', d.hostConfig.restartPolicy || 'no'],
            ['Network mode', d.hostConfig.networkMode],
            ['Memory limit', d.hostConfig.memory ? bytes(d.hostConfig.memory) : 'none'],
            ['CPU shares', d.hostConfig.cpuShares || 'default'],
            ['Privileged', d.hostConfig.privileged ? <Badge tone="warn">yes</Badge> : 'no'],
          ]}
        />
      </Card>
      <Card title="Ports and networks">
        <KV
          items={[
            [
              'Ports',
              portChips(d.ports).length ? (
                <PortChips chips={portChips(d.ports)} />
              ) : (
                <span class="muted">none</span>
              ),
            ],
            ...nets.map(([name, n], i): [string, preact.ComponentChildren] => [
              nets.length > 1 ? `Network ${i + 1}` : 'Network',
              <span>
                <Link to={{ page: 'networks' }} query={{ q: name }}>
                  {name}
                </Link>{' '}
                <Mono>{n.ipAddress || 'no address'}</Mono>
                {n.gateway && <span class="muted"> via {n.gateway}</span>}
                {n.macAddress && <span class="muted small"> · {n.macAddress}</span>}
              </span>,
            ]),
          ]}
        />
      </Card>
      <Card title="Mounts">
        <ListTable
          plain
          rows={d.mounts}
          rowKey={(m) => m.destination}
          empty="Nothing mounted."
          columns={[
            { key: 'type', label: 'Type', width: '80px', cell: (m) => m.type },
            {
              key: 'source',
              label: 'Source',
              width: 'minmax(0, 1.4fr)',
              class: 'mono break',
              cell: (m) => {
                const volume = m.type === 'volume' ? /\/volumes\/([^/]+)\/_data$/.exec(m.source)?.[1] : undefined;
                return volume ? (
                  <Link to={{ page: 'volumes' }} query={{ q: volume }}>
                    {volume}
                  </Link>
                ) : (
                  m.source
                );
              },
            },
            { key: 'destination', label: 'Destination', width: 'minmax(0, 1fr)', class: 'mono break', cell: (m) => m.destination },
            { key: 'access', label: 'Access', width: '96px', cell: (m) => (m.rw ? 'read-write' : 'read-only') },
          ]}
        />
      </Card>
      <Card title="Environment" class="span-2">
        <PairList entries={envPairs(d.config.env)} empty="No variables." />
      </Card>
      {labels.length > 0 && (
        <Card title="Labels" class="span-2">
          <PairList entries={labels} empty="No labels." />
        </Card>
      )}
      <RawRecord value={d} />
    </div>
  );
}

export function ContainerDetail({ id, tab }: { id: string; tab: ContainerTab }) {
  // The terminal's code comes while the container's record is asked for,
  // not after it.
  if (tab === 'terminal') void loadTerminal();
  const detail = useResource((signal) => get<Detail>(`containers/${encodeURIComponent(id)}`, { signal }), `container:${id}`, 15000);
  const d = detail.data;
  const status = d ? statusOf(d) : '';
  return (
    <>
      <PageHeader
        title={
          <span class="title-with-badge">
            {d ? d.name : shortId(id) || id}
            {d && <StateBadge state={status} />}
          </span>
        }
        sub={
          <>
            <Link to={{ page: 'containers' }}>← Containers</Link>
            {d && <span class="muted"> · {d.image}</span>}
          </>
        }
      >
        {d && (
          <ContainerActions
            c={{ id: d.id, name: d.name, status }}
            onChanged={detail.reload}
            onRemoved={() => navigate({ page: 'containers' })}
          />
        )}
      </PageHeader>
      <nav class="tabs" aria-label="Container views">
        {TABS.map((t) => (
          <Link key={t.tab} to={{ page: 'container', id, tab: t.tab }} class={t.tab === tab ? 'active' : undefined} aria-current={t.tab === tab ? 'page' : undefined}>
            {t.label}
          </Link>
        ))}
      </nav>
      {detail.error && !d && <ErrorPanel error={detail.error} retry={detail.reload} />}
      {!d && !detail.error && <Spinner />}
      {d && tab === 'info' && <Info d={d} />}
      {tab === 'logs' && <Logs id={id} />}
      {d && tab === 'stats' && <Stats id={id} running={status === 'running'} />}
      {d && tab === 'terminal' && <Terminal id={id} running={status === 'running'} onStateChange={detail.reload} />}
    </>
  );
}
