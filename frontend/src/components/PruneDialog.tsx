// The clean-up: removes stopped containers, dangling images, unused networks
// and unused volumes in one go. The dialog first lists what that will remove,
// and afterwards what was removed and the space reclaimed.
import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../lib/api';
import { useSubmit } from '../lib/hooks';
import { bytes, count, shortId } from '../lib/format';
import type { Container, Image, Network, PruneResult, Volume } from '../lib/types';
import { Alert, Button, Modal, Spinner } from './ui';

const BUILTIN_NETWORKS = new Set(['bridge', 'host', 'none']);
const LIVE = new Set(['running', 'paused', 'restarting']);

interface Plan {
  containers: string[];
  images: string[];
  networks: string[];
  volumes: string[];
}

async function plan(): Promise<Plan> {
  const [containers, images, networks, volumes] = await Promise.all([
    get<Container[]>('containers', { query: { all: 'true' } }),
    get<Image[]>('images'),
    get<Network[]>('networks'),
    get<Volume[]>('volumes'),
  ]);
  const usedImages = new Set(containers.map((c) => c.imageId));
  // Networks with a container on them (the network list itself leaves those out).
  const liveNetworks = new Set(containers.filter((c) => LIVE.has(c.status)).flatMap((c) => c.networks ?? []));
  return {
    containers: containers.filter((c) => !LIVE.has(c.status)).map((c) => c.name || shortId(c.id)),
    images: images
      .filter((i) => (i.repoTags ?? []).filter((t) => t !== '<none>:<none>').length === 0 && !usedImages.has(i.id))
      .map((i) => shortId(i.id)),
    networks: networks
      .filter((n) => !BUILTIN_NETWORKS.has(n.name) && !liveNetworks.has(n.name) && Object.keys(n.containers ?? {}).length === 0)
      .map((n) => n.name),
    volumes: volumes.filter((v) => !v.usedBy || v.usedBy.length === 0).map((v) => v.name),
  };
}

function Group({ title, items }: { title: [string, string]; items: string[] }) {
  return (
    <div class="prune-group">
      <div>
        <strong>{items.length}</strong> {items.length === 1 ? title[0] : title[1]}
      </div>
      {items.length > 0 && (
        <div class="prune-items mono small">
          {items.slice(0, 12).join(', ')}
          {items.length > 12 && ` and ${items.length - 12} more`}
        </div>
      )}
    </div>
  );
}

export function PruneDialog({ open, onClose, onDone }: { open: boolean; onClose: () => void; onDone: () => void }) {
  const [p, setP] = useState<Plan>();
  const [planError, setPlanError] = useState<string>();
  const { busy, error, setError, submit } = useSubmit();
  const [result, setResult] = useState<PruneResult>();

  useEffect(() => {
    if (!open) return;
    setP(undefined);
    setPlanError(undefined);
    setError(undefined);
    setResult(undefined);
    plan().then(setP, (e: Error) => setPlanError(e.message));
  }, [open]);

  async function prune() {
    if (await submit(async () => setResult(await post<PruneResult>('system/prune')))) onDone();
  }

  return (
    <Modal title="Clean up unused objects" open={open} onClose={() => !busy && onClose()}>
      {result ? (
        <div class="modal-content" role="status">
          <p class="prune-result">
            Reclaimed <strong>{bytes(result.spaceReclaimed)}</strong>.
          </p>
          <p>
            Removed {count(result.containersDeleted, 'container')}, {count(result.imagesDeleted, 'image entry').replace('entrys', 'entries')},{' '}
            {count(result.networksDeleted, 'network')} and {count(result.volumesDeleted, 'volume')}.
          </p>
        </div>
      ) : (
        <div class="modal-content">
          <p>The Engine removes everything it counts as unused, in this order:</p>
          {planError && <Alert title="Could not list what is unused.">{planError}</Alert>}
          {!p && !planError && <Spinner label="Looking for unused objects" />}
          {p && (
            <>
              <Group title={['stopped container', 'stopped containers']} items={p.containers} />
              <Group title={['dangling image (untagged, not used by a container)', 'dangling images (untagged, not used by a container)']} items={p.images} />
              <Group title={['network no running container is attached to', 'networks no running container is attached to']} items={p.networks} />
              <Group title={['volume no container uses (its data is lost)', 'volumes no container uses (their data is lost)']} items={p.volumes} />
            </>
          )}
          <p class="muted small">This cannot be undone.</p>
        </div>
      )}
      {error && (
        <div class="alert alert-error" role="alert">
          <span class="server-message">{error}</span>
        </div>
      )}
      <div class="modal-foot">
        {result ? (
          <Button variant="primary" onClick={onClose} autoFocus>
            Done
          </Button>
        ) : (
          <>
            <Button onClick={onClose} disabled={busy}>
              Cancel
            </Button>
            <Button variant="danger" icon="broom" busy={busy} onClick={prune}>
              Remove unused objects
            </Button>
          </>
        )}
      </div>
    </Modal>
  );
}
