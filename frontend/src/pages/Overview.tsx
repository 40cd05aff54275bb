// The overview: the Engine's summary and the live resource use of all running
// containers.
import { HealthCard } from '../components/Health';
import { Card, ErrorPanel, KV, Link, PageHeader, Progress, Spinner } from '../components/ui';
import { ListTable } from '../components/ListTable';
import { get } from '../lib/api';
import { useEngine } from '../lib/engine';
import { t } from '../i18n';
import { bytes, number, percent, time } from '../lib/format';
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
        label={t('overview.containers')}
        value={number(info.containers)}
        sub={t('overview.containerStates', { running: info.containersRunning, paused: info.containersPaused, stopped: info.containersStopped })}
        to={() => <Link to={{ page: 'containers' }}>{t('overview.manageContainers')}</Link>}
      />
      <Stat label={t('overview.images')} value={number(info.images)} to={() => <Link to={{ page: 'images' }}>{t('overview.manageImages')}</Link>} />
      <Stat label={t('overview.cpus')} value={number(info.ncpu)} sub={info.architecture} />
      <Stat label={t('overview.memory')} value={bytes(info.memTotal)} sub={t('overview.onHost')} />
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
          <span class="muted">{t('overview.cpu')}</span> <strong>{percent(s.totalCPU)}</strong>
        </div>
        <div>
          <span class="muted">{t('overview.memory')}</span> <strong>{bytes(s.totalMemoryUsage)}</strong>
        </div>
        <div>
          <span class="muted">{t('overview.network')}</span>{' '}
          <strong>
            {bytes(s.totalNetworkRx)} / {bytes(s.totalNetworkTx)}
          </strong>
        </div>
        <div>
          <span class="muted">{t('overview.running')}</span> <strong>{number(s.containerCount)}</strong>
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
            label: t('overview.container'),
            width: 'minmax(0, 2fr)',
            cell: (c) => <Link to={{ page: 'container', id: c.id, tab: 'stats' }}>{c.name || c.id.slice(0, 12)}</Link>,
          },
          {
            key: 'cpu',
            label: t('overview.cpu'),
            width: 'minmax(0, 1.3fr)',
            cell: (c) => (
              <div class="meter">
                <Progress value={c.cpuPercent} label={t('overview.cpuOf', { name: c.name })} />
                <span class="num">{percent(c.cpuPercent)}</span>
              </div>
            ),
          },
          {
            key: 'memory',
            label: t('overview.memory'),
            width: 'minmax(0, 1.3fr)',
            cell: (c) => (
              <div class="meter">
                <Progress value={c.memoryPercent} label={t('overview.memoryOf', { name: c.name })} />
                <span class="num" title={t('overview.percentOf', { percent: percent(c.memoryPercent, 2), limit: bytes(c.memoryLimit) })}>
                  {bytes(c.memoryUsage)}
                </span>
              </div>
            ),
          },
          { key: 'network', label: t('overview.network'), width: 'minmax(0, 1.2fr)', class: 'num', cell: (c) => `${bytes(c.networkRx)} / ${bytes(c.networkTx)}` },
        ]}
      />
      {rows.length === 0 && <p class="muted pad">{t('overview.noneRunning')}</p>}
    </>
  );
}

export function Overview() {
  const engine = useEngine();
  const up = engine.running === true;
  // Asked again when the Engine comes back, not when its first check answers.
  const info = useResource((signal) => get<DockerInfo>('info', { signal }), `info:${engine.running !== false}`, 30000);
  const stats = useStatsStream(up);
  const i = info.data;
  return (
    <>
      <PageHeader
        title={t('route.overview')}
        sub={
          i ? (
            <>
              Docker {i.serverVersion} · {i.operatingSystem}
            </>
          ) : engine.running === false ? (
            t('overview.unavailable')
          ) : undefined
        }
      />
      {engine.running === false ? (
        <Card title={t('overview.noEngine')}>
          <p class="pad">
            {t('overview.noEngineText')}
            {info.error && (
              <>
                {' '}
                {t('overview.serverReports')} <span class="server-message mono">{info.error.message}</span>
              </>
            )}
          </p>
        </Card>
      ) : (
        <>
      <section class="section" aria-label={t('overview.summary')}>
        {i ? <Summary info={i} /> : info.error ? <ErrorPanel error={info.error} retry={info.reload} /> : <Spinner />}
      </section>
      <Card
        title={t('overview.usage')}
        actions={
          stats.data && (
            <span class="muted small" title={t('overview.refreshed')}>
              {t('overview.updated', { time: time(stats.data.timestamp) })}
            </span>
          )
        }
      >
        {stats.error && !stats.data ? (
          <ErrorPanel error={stats.error} retry={stats.reload} />
        ) : stats.data ? (
          <Usage stats={stats.data} />
        ) : (
          <Spinner label={t('overview.sampling')} />
        )}
      </Card>
        </>
      )}
      <HealthCard />
      {i && engine.running !== false && (
        <Card title={t('overview.engine')}>
          <KV
            items={[
              [t('overview.version'), i.serverVersion],
              [t('overview.os'), i.operatingSystem],
              [t('overview.arch'), i.architecture],
              [t('overview.dataRoot'), <code>{i.dockerRootDir}</code>],
            ]}
          />
        </Card>
      )}
    </>
  );
}
