// One container: its configuration, logs, statistics and a terminal, each a
// tab with its own address.
import { ContainerActions } from '../components/ContainerActions';
import { ListTable } from '../components/ListTable';
import { PortChips, portChips } from '../components/Ports';
import { Badge, Card, ErrorPanel, KV, Link, Mono, PageHeader, PairList, RawRecord, Spinner, StateBadge, envPairs } from '../components/ui';
import { t, type Key } from '../i18n';
import { get } from '../lib/api';
import { dateTime, bytes, shortId } from '../lib/format';
import { useResource } from '../lib/hooks';
import { lazy } from '../lib/lazy';
import { navigate, type ContainerTab } from '../lib/router';
import type { ContainerDetail as Detail } from '../lib/types';

const Stats = lazy(() => import('./Stats').then((m) => m.Stats), () => t('container.charts'));
const Logs = lazy(() => import('./Logs').then((m) => m.Logs), () => t('container.logView'));
const Terminal = lazy(() => import('./Terminal').then((m) => m.Terminal), () => t('container.terminal'));

const TABS: { tab: ContainerTab; label: Key }[] = [
  { tab: 'info', label: 'container.tab.info' },
  { tab: 'logs', label: 'container.tab.logs' },
  { tab: 'stats', label: 'container.tab.stats' },
  { tab: 'terminal', label: 'container.tab.terminal' },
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
      <Card title={t('route.container')}>
        <KV
          items={[
            [t('container.id'), <Mono>{d.id}</Mono>],
            [t('col.image'), <Link to={{ page: 'image', id: d.imageId }}><Mono>{d.image}</Mono></Link>],
            [t('container.imageId'), <Mono title={d.imageId}>{shortId(d.imageId)}</Mono>],
            [t('col.created'), dateTime(d.created)],
            [t('col.state'), `${d.state.status}${d.state.pid ? ` (pid ${d.state.pid})` : ''}`],
            [t('container.started'), dateTime(d.state.startedAt)],
            [t('container.finished'), dateTime(d.state.finishedAt)],
          ]}
        />
      </Card>
      <Card title={t('container.config')}>
        <KV
          items={[
            [t('container.command'), <List items={d.config.cmd} />],
            [t('container.entrypoint'), <List items={d.config.entrypoint} />],
            [t('container.workdir'), d.config.workingDir && <Mono>{d.config.workingDir}</Mono>],
            [t('container.restart'), d.hostConfig.restartPolicy || t('common.no')],
            [t('container.networkMode'), d.hostConfig.networkMode],
            [t('container.memoryLimit'), d.hostConfig.memory ? bytes(d.hostConfig.memory) : t('common.none')],
            [t('container.cpuShares'), d.hostConfig.cpuShares || t('common.default')],
            [t('container.privileged'), d.hostConfig.privileged ? <Badge tone="warn">{t('common.yes')}</Badge> : t('common.no')],
          ]}
        />
      </Card>
      <Card title={t('container.portsNetworks')}>
        <KV
          items={[
            [
              t('col.ports'),
              portChips(d.ports).length ? (
                <PortChips chips={portChips(d.ports)} />
              ) : (
                <span class="muted">{t('common.none')}</span>
              ),
            ],
            ...nets.map(([name, n], i): [string, preact.ComponentChildren] => [
              nets.length > 1 ? t('container.networkN', { n: i + 1 }) : t('container.network'),
              <span>
                <Link to={{ page: 'networks' }} query={{ q: name }}>
                  {name}
                </Link>{' '}
                <Mono>{n.ipAddress || t('container.noAddress')}</Mono>
                {n.gateway && <span class="muted"> {t('container.via', { gateway: n.gateway })}</span>}
                {n.macAddress && <span class="muted small"> · {n.macAddress}</span>}
              </span>,
            ]),
          ]}
        />
      </Card>
      <Card title={t('container.mounts')}>
        <ListTable
          plain
          rows={d.mounts}
          rowKey={(m) => m.destination}
          empty={t('container.noMounts')}
          columns={[
            { key: 'type', label: t('container.mountType'), width: '80px', cell: (m) => m.type },
            {
              key: 'source',
              label: t('container.source'),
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
            { key: 'destination', label: t('container.destination'), width: 'minmax(0, 1fr)', class: 'mono break', cell: (m) => m.destination },
            { key: 'access', label: t('container.access'), width: '96px', cell: (m) => (m.rw ? t('container.rw') : t('container.ro')) },
          ]}
        />
      </Card>
      <Card title={t('container.env')} class="span-2">
        <PairList entries={envPairs(d.config.env)} empty={t('container.noEnv')} />
      </Card>
      {labels.length > 0 && (
        <Card title={t('container.labels')} class="span-2">
          <PairList entries={labels} empty={t('container.noLabels')} />
        </Card>
      )}
      <RawRecord value={d} />
    </div>
  );
}

export function ContainerDetail({ id, tab }: { id: string; tab: ContainerTab }) {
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
            <Link to={{ page: 'containers' }}>← {t('route.containers')}</Link>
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
      <nav class="tabs" aria-label={t('container.views')}>
        {TABS.map((x) => (
          <Link key={x.tab} to={{ page: 'container', id, tab: x.tab }} class={x.tab === tab ? 'active' : undefined} aria-current={x.tab === tab ? 'page' : undefined}>
            {t(x.label)}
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
