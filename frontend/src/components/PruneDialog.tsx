// The clean-up: removes stopped containers, dangling images, unused networks
// and unused volumes, each kind only when the user ticks it (the page it was
// opened from ticks its own kind). The dialog first lists what each kind
// would remove, and afterwards what was removed and the space reclaimed.
import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../lib/api';
import { useSubmit } from '../lib/hooks';
import { bytes, count } from '../lib/format';
import { PRUNE_KINDS, prunePlan, pruneKindsQuery, type PruneKind, type PrunePlan } from '../lib/prune';
import type { Container, Image, Network, PruneResult, Volume } from '../lib/types';
import { Alert, Button, Modal, Spinner } from './ui';

async function plan(): Promise<PrunePlan> {
  const [containers, images, networks, volumes] = await Promise.all([
    get<Container[]>('containers', { query: { all: 'true' } }),
    get<Image[]>('images'),
    get<Network[]>('networks'),
    get<Volume[]>('volumes'),
  ]);
  return prunePlan(containers, images, networks, volumes);
}

const TITLES: Record<PruneKind, [string, string]> = {
  containers: ['stopped container', 'stopped containers'],
  images: ['dangling image (untagged, not used by a container)', 'dangling images (untagged, not used by a container)'],
  networks: ['network no running container is attached to', 'networks no running container is attached to'],
  volumes: ['volume no container uses (its data is lost)', 'volumes no container uses (their data is lost)'],
};

function Group({ kind, items, checked, onChange }: { kind: PruneKind; items: string[]; checked: boolean; onChange: (on: boolean) => void }) {
  const title = TITLES[kind];
  return (
    <div class={`prune-group ${checked ? '' : 'prune-off'}`} data-kind={kind}>
      <label class="check">
        <input type="checkbox" name={kind} checked={checked} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
        <span>
          <strong>{items.length}</strong> {items.length === 1 ? title[0] : title[1]}
        </span>
      </label>
      {items.length > 0 && (
        <div class="prune-items mono small">
          {items.slice(0, 12).join(', ')}
          {items.length > 12 && ` and ${items.length - 12} more`}
        </div>
      )}
    </div>
  );
}

export function PruneDialog({ open, kind, onClose, onDone }: { open: boolean; kind: PruneKind; onClose: () => void; onDone: () => void }) {
  const [p, setP] = useState<PrunePlan>();
  const [chosen, setChosen] = useState<Set<PruneKind>>(new Set([kind]));
  const [planError, setPlanError] = useState<string>();
  const { busy, error, setError, submit } = useSubmit();
  const [result, setResult] = useState<PruneResult>();

  useEffect(() => {
    if (!open) return;
    setP(undefined);
    setPlanError(undefined);
    setError(undefined);
    setResult(undefined);
    setChosen(new Set([kind]));
    plan().then(setP, (e: Error) => setPlanError(e.message));
  }, [open]);

  async function prune() {
    const kinds = pruneKindsQuery(chosen);
    if (!kinds) return;
    if (await submit(async () => setResult(await post<PruneResult>('system/prune', undefined, { query: { kinds } })))) onDone();
  }

  return (
    <Modal title="Clean up unused objects" open={open} onClose={() => !busy && onClose()}>
      {result ? (
        <div class="modal-content" role="status">
          <p class="prune-result">
            Reclaimed <strong>{bytes(result.spaceReclaimed)}</strong>.
          </p>
          <p>
            Removed{' '}
            {[
              chosen.has('containers') && count(result.containersDeleted, 'container'),
              chosen.has('images') && count(result.imagesDeleted, 'image entry').replace('entrys', 'entries'),
              chosen.has('networks') && count(result.networksDeleted, 'network'),
              chosen.has('volumes') && count(result.volumesDeleted, 'volume'),
            ]
              .filter(Boolean)
              .join(', ')}
            .
          </p>
        </div>
      ) : (
        <div class="modal-content">
          <p>Choose what to remove. The Engine removes everything of a ticked kind that it counts as unused:</p>
          {planError && <Alert title="Could not list what is unused.">{planError}</Alert>}
          {!p && !planError && <Spinner label="Looking for unused objects" />}
          {p && (
            <>
              {PRUNE_KINDS.map((k) => (
                <Group
                  key={k}
                  kind={k}
                  items={p[k]}
                  checked={chosen.has(k)}
                  onChange={(on) => {
                    const next = new Set(chosen);
                    if (on) next.add(k);
                    else next.delete(k);
                    setChosen(next);
                  }}
                />
              ))}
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
            <Button variant="danger" icon="broom" busy={busy} disabled={chosen.size === 0} onClick={prune}>
              Remove unused objects
            </Button>
          </>
        )}
      </div>
    </Modal>
  );
}
