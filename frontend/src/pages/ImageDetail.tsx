// One image: what it runs, what it exposes, its layers; and the whole record.
import { useState } from 'preact/hooks';
import { Button, Card, ErrorPanel, KV, Link, Mono, PageHeader, PairList, RawRecord, Spinner, StateBadge, envPairs } from '../components/ui';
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
      <PageHeader title={name} sub={<Link to={{ page: 'images' }}>← Images</Link>}>
        {d && (
          <Button data-write variant="danger" icon="trash" onClick={() => setConfirm(true)}>
            Remove
          </Button>
        )}
      </PageHeader>
      {detail.error && <ErrorPanel error={detail.error} retry={detail.reload} />}
      {!d && !detail.error && <Spinner />}
      {d && (
        <div class="detail-grid">
          <Card title="Image">
            <KV
              items={[
                ['ID', <Mono>{d.id}</Mono>],
                ['Tags', (d.repoTags ?? []).length ? (d.repoTags ?? []).map((t) => <div key={t}><Mono>{t}</Mono></div>) : ''],
                ['Digests', (d.repoDigests ?? []).length ? (d.repoDigests ?? []).map((t) => <div key={t} class="break"><Mono>{t}</Mono></div>) : ''],
                ['Created', dateTime(d.created)],
                ['Size', bytes(d.size)],
                ['Platform', [d.os, d.architecture, d.variant].filter(Boolean).join('/')],
                ['Author', d.author ?? ''],
              ]}
            />
          </Card>
          <Card title="Runs">
            <KV
              items={[
                ['Command', <Words items={d.cmd} />],
                ['Entrypoint', <Words items={d.entrypoint} />],
                ['Working directory', d.workingDir ? <Mono>{d.workingDir}</Mono> : ''],
                ['Exposed ports', (d.exposedPorts ?? []).map((p) => <span class="chip" key={p}>{p}</span>)],
                ['Volumes', (d.volumes ?? []).map((p) => <div key={p}><Mono>{p}</Mono></div>)],
                ['Storage driver', d.graphDriver ?? ''],
              ]}
            />
          </Card>
          <Card title={`Containers (${containers.data ? users.length : '…'})`} class="span-2 image-users">
            {!containers.data ? (
              <p class="muted pad">{containers.error ? 'Could not list the containers.' : 'Listing the containers…'}</p>
            ) : users.length === 0 ? (
              <p class="muted pad">No container uses this image.</p>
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
          <Card title="Environment" class="span-2">
            <PairList entries={envPairs(d.env)} empty="No variables." />
          </Card>
          {Object.keys(d.labels ?? {}).length > 0 && (
            <Card title="Labels" class="span-2">
              <PairList entries={Object.entries(d.labels ?? {})} empty="No labels." />
            </Card>
          )}
          <Card title={`Layers (${(d.rootFSLayers ?? []).length})`} class="span-2">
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
      {confirm && <RemoveImage id={id} tags={(d?.repoTags ?? []).filter((t) => t !== '<none>:<none>')} onClose={() => setConfirm(false)} onDone={() => navigate({ page: 'images' })} />}
    </>
  );
}
