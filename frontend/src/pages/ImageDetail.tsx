// One image: what it runs, what it exposes, its layers; and the whole record.
import { useState } from 'preact/hooks';
import { Button, Card, ErrorPanel, KV, Link, Mono, PageHeader, PairList, RawRecord, Spinner, StateBadge, envPairs } from '../components/ui';
import { t } from '../i18n';
import { get } from '../lib/api';
import { bytes, dateTime, shortId } from '../lib/format';
import { useResource } from '../lib/hooks';
import { navigate } from '../lib/router';
import type { Container, ImageDetail } from '../lib/types';
import { RemoveImage } from './Images';

function Words({ items }: { items?: string[] }) {
  if (!items || items.length === 0) return <span class="muted">–</span>;
  return <Mono>{items.map((w) => (/\s/.test(w) ? JSON.stringify(w) : w)).join(' ')}</Mono>;
}

export function ImageDetailPage({ id }: { id: string }) {
  const detail = useResource((signal) => get<ImageDetail>(`images/${encodeURIComponent(id)}`, { signal }), `image:${id}`);
  const containers = useResource((signal) => get<Container[]>('containers', { signal, query: { all: 'true' } }), 'containers:all');
  const users = (containers.data ?? []).filter((c) => detail.data && c.imageId === detail.data.id);
  const [confirm, setConfirm] = useState(false);
  const d = detail.data;
  const name = d?.repoTags?.[0] ?? shortId(id);

  return (
    <>
      <PageHeader title={name} sub={<Link to={{ page: 'images' }}>← {t('route.images')}</Link>}>
        {d && (
          <Button data-write variant="danger" icon="trash" onClick={() => setConfirm(true)}>
            {t('action.remove')}
          </Button>
        )}
      </PageHeader>
      {detail.error && <ErrorPanel error={detail.error} retry={detail.reload} />}
      {!d && !detail.error && <Spinner />}
      {d && (
        <div class="detail-grid">
          <Card title={t('route.image')}>
            <KV
              items={[
                [t('container.id'), <Mono>{d.id}</Mono>],
                [t('images.tags'), (d.repoTags ?? []).length ? (d.repoTags ?? []).map((tag) => <div key={tag}><Mono>{tag}</Mono></div>) : ''],
                [t('image.digests'), (d.repoDigests ?? []).length ? (d.repoDigests ?? []).map((dg) => <div key={dg} class="break"><Mono>{dg}</Mono></div>) : ''],
                [t('col.created'), dateTime(d.created)],
                [t('images.size'), bytes(d.size)],
                [t('image.platform'), [d.os, d.architecture, d.variant].filter(Boolean).join('/')],
                [t('image.author'), d.author ?? ''],
              ]}
            />
          </Card>
          <Card title={t('image.runs')}>
            <KV
              items={[
                [t('container.command'), <Words items={d.cmd} />],
                [t('container.entrypoint'), <Words items={d.entrypoint} />],
                [t('container.workdir'), d.workingDir ? <Mono>{d.workingDir}</Mono> : ''],
                [t('image.exposed'), (d.exposedPorts ?? []).map((p) => <span class="chip" key={p}>{p}</span>)],
                [t('nav.volumes'), (d.volumes ?? []).map((p) => <div key={p}><Mono>{p}</Mono></div>)],
                [t('image.driver'), d.graphDriver ?? ''],
              ]}
            />
          </Card>
          <Card title={t('image.containers', { n: containers.data ? users.length : '…' })} class="span-2 image-users">
            {!containers.data ? (
              <p class="muted pad">{containers.error ? t('image.listFailed') : t('image.listing')}</p>
            ) : users.length === 0 ? (
              <p class="muted pad">{t('image.noUsers')}</p>
            ) : (
              <ul class="link-list">
                {users.map((c) => (
                  <li key={c.id}>
                    <Link to={{ page: 'container', id: c.id, tab: 'info' }}>{c.name || shortId(c.id)}</Link> <StateBadge state={c.status} />
                  </li>
                ))}
              </ul>
            )}
          </Card>
          <Card title={t('container.env')} class="span-2">
            <PairList entries={envPairs(d.env)} empty={t('container.noEnv')} />
          </Card>
          {Object.keys(d.labels ?? {}).length > 0 && (
            <Card title={t('container.labels')} class="span-2">
              <PairList entries={Object.entries(d.labels ?? {})} empty={t('container.noLabels')} />
            </Card>
          )}
          <Card title={t('image.layers', { n: (d.rootFSLayers ?? []).length })} class="span-2">
            <ol class="layer-list mono">
              {(d.rootFSLayers ?? []).map((l) => (
                <li key={l} class="break">
                  {l}
                </li>
              ))}
            </ol>
          </Card>
          <RawRecord value={d} />
        </div>
      )}
      {confirm && <RemoveImage id={id} tags={(d?.repoTags ?? []).filter((tag) => tag !== '<none>:<none>')} onClose={() => setConfirm(false)} onDone={() => navigate({ page: 'images' })} />}
    </>
  );
}
