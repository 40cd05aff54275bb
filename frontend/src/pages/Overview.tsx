// The overview: the Engine's summary and the live resource use of all running
// containers.
import { HealthCard } from '../components/Health';
import { Card, ErrorPanel, KV, Link, PageHeader, Progress, Spinner } from '../components/ui';
import { ListTable } from '../components/ListTable';
import { get } from '../lib/api';
import { useEngine } from '../lib/engine';
import { bytes, percent } from '../lib/format';
import { useResource } from '../lib/hooks';
import { useStatsStream } from '../lib/statsStream';
import type { DockerInfo, DockerStats } from '../lib/types';


function Stat({ label, value, sub, to }: { label: string; value: string | number; sub?: string; to?: () => preact.ComponentChildren }) {
  return (
    <div class="stat">
      <div class="stat-label">{label}</div>
      <div class="stat-value">{value}</div>
      {sub && <div class="stat-sub">{sub}</div>}
      {to && <div class="stat-link">{to()}</div>}
    </div>
  );
}

function Summary({ info }: { info: DockerInfo }) {
  return (
    <div class="stats-grid">
      <Stat
        label="Containers"
        value={info.containers}
        sub={`${info.containersRunning} running · ${info.containersPaused} paused · ${info.containersStopped} stopped`}
        to={() => <Link to={{ page: 'containers' }}>Manage containers</Link>}
      />
      <Stat label="Images" value={info.images} to={() => <Link to={{ page: 'images' }}>Manage images</Link>} />
      <Stat label="CPUs" value={info.ncpu} sub={info.architecture} />
      <Stat label="Memory" value={bytes(info.memTotal)} sub="on this host" />
    </div>
  );
}

function Usage({ stats }: { stats: DockerStats }) {
  const rows = [...stats.containers].sort((a, b) => b.cpuPercent - a.cpuPercent || b.memoryUsage - a.memoryUsage);
  const s = stats.summary;
  return (
    <>
      <div class="usage-totals">
        <div>
          <span class="muted">CPU</span> <strong>{percent(s.totalCPU)}</strong>
        </div>
        <div>
          <span class="muted">Memory</span> <strong>{bytes(s.totalMemoryUsage)}</strong>
        </div>
        <div>
          <span class="muted">Network in / out</span>{' '}
          <strong>
            {bytes(s.totalNetworkRx)} / {bytes(s.totalNetworkTx)}
          </strong>
        </div>
        <div>
          <span class="muted">Running</span> <strong>{s.containerCount}</strong>
        </div>
      </div>
      <ListTable
        plain
        id="running-table"
        rows={rows}
        rowKey={(c) => c.id}
        empty={null}
        columns={[
          {
            key: 'name',
            label: 'Container',
            width: 'minmax(0, 2fr)',
            cell: (c) => <Link to={{ page: 'container', id: c.id, tab: 'stats' }}>{c.name || c.id.slice(0, 12)}</Link>,
          },
          {
            key: 'cpu',
            label: 'CPU',
            width: 'minmax(0, 1.3fr)',
            cell: (c) => (
              <div class="meter">
                <Progress value={c.cpuPercent} label={`CPU of ${c.name}`} />
                <span class="num">{percent(c.cpuPercent)}</span>
              </div>
            ),
          },
          {
            key: 'memory',
            label: 'Memory',
            width: 'minmax(0, 1.3fr)',
            cell: (c) => (
              <div class="meter">
                <Progress value={c.memoryPercent} label={`Memory of ${c.name}`} />
                <span class="num" title={`${percent(c.memoryPercent, 2)} of ${bytes(c.memoryLimit)}`}>
                  {bytes(c.memoryUsage)}
                </span>
              </div>
            ),
          },
          { key: 'network', label: 'Network in / out', width: 'minmax(0, 1.2fr)', class: 'num', cell: (c) => `${bytes(c.networkRx)} / ${bytes(c.networkTx)}` },
        ]}
      />
      {rows.length === 0 && <p class="muted pad">No container is running.</p>}
    </>
  );
}

export function Overview() {
  const engine = useEngine();
  const up = engine.running === true;
  const info = useResource((signal) => get<DockerInfo>('info', { signal }), `info:${up}`, 30000);
  const stats = useStatsStream(up);
  const i = info.data;
  return (
    <>
      <PageHeader
        title="Overview"
        sub={
          i ? (
            <>
              Docker {i.serverVersion} · {i.operatingSystem}
            </>
          ) : engine.running === false ? (
            'Docker Engine unavailable'
          ) : undefined
        }
      />
      {engine.running === false ? (
        <Card title="No Engine to show">
          <p class="pad">
            The summary and the resource use of the containers appear here as soon as the Engine answers.
            {info.error && (
              <>
                {' '}
                The server reports: <span class="server-message mono">{info.error.message}</span>
              </>
            )}
          </p>
        </Card>
      ) : (
        <>
      <section class="section" aria-label="Engine summary">
        {i ? <Summary info={i} /> : info.error ? <ErrorPanel error={info.error} retry={info.reload} /> : <Spinner />}
      </section>
      <Card
        title="Resource use of running containers"
        actions={
          stats.data && (
            <span class="muted small" title="Refreshed every 5 seconds while this page is visible">
              updated {new Date(stats.data.timestamp).toLocaleTimeString()}
            </span>
          )
        }
      >
        {stats.error && !stats.data ? (
          <ErrorPanel error={stats.error} retry={stats.reload} />
        ) : stats.data ? (
          <Usage stats={stats.data} />
        ) : (
          <Spinner label="Sampling containers" />
        )}
      </Card>
        </>
      )}
      <HealthCard />
      {i && engine.running !== false && (
        <Card title="Engine">
          <KV
            items={[
              ['Version', i.serverVersion],
              ['Operating system', i.operatingSystem],
              ['Architecture', i.architecture],
              ['Data root', <code>{i.dockerRootDir}</code>],
            ]}
          />
        </Card>
      )}
    </>
  );
}
