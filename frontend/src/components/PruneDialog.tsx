// The clean-up: removes stopped containers, dangling images, unused networks
// and unused volumes, each kind only when the user ticks it (the page it was
// opened from ticks its own kind). The dialog first lists what each kind
// would remove, and afterwards what was removed and the space reclaimed.
import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../lib/api';
import { useSubmit } from '../lib/hooks';
import { t, tx, type Key } from '../i18n';
import { bytes } from '../lib/format';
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

const TITLES: Record<PruneKind, Key> = {
  containers: 'prune.containers',
  images: 'prune.images',
  networks: 'prune.networks',
  volumes: 'prune.volumes',
};
const REMOVED: Record<PruneKind, Key> = {
  containers: 'prune.removedContainers',
  images: 'prune.removedImages',
  networks: 'prune.removedNetworks',
  volumes: 'prune.removedVolumes',
};
const DELETED: Record<PruneKind, keyof PruneResult> = {
  containers: 'containersDeleted',
  images: 'imagesDeleted',
  networks: 'networksDeleted',
  volumes: 'volumesDeleted',
};

function Group({ kind, items, checked, onChange }: { kind: PruneKind; items: string[]; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <div class={`prune-group ${checked ? '' : 'prune-off'}`} data-kind={kind}>
      <label class="check">
        <input type="checkbox" name={kind} checked={checked} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
        <span>
          {tx(TITLES[kind], { count: <strong>{items.length}</strong> }, items.length)}
        </span>
      </label>
      {items.length > 0 && (
        <div class="prune-items mono small">
          {items.slice(0, 12).join(', ')}
          {items.length > 12 && ` ${t('prune.more', { count: items.length - 12 })}`}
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
    <Modal title={t('prune.title')} open={open} onClose={() => !busy && onClose()}>
      {result ? (
        <div class="modal-content" role="status">
          <p class="prune-result">{tx('prune.reclaimed', { size: <strong>{bytes(result.spaceReclaimed)}</strong> })}</p>
          <p>
            {t('prune.removed', {
              what: PRUNE_KINDS.filter((k) => chosen.has(k))
                .map((k) => t(REMOVED[k], { count: Number(result[DELETED[k]]) }))
                .join(', '),
            })}
          </p>
        </div>
      ) : (
        <div class="modal-content">
          <p>{t('prune.intro')}</p>
          {planError && <Alert title={t('prune.planFailed')}>{planError}</Alert>}
          {!p && !planError && <Spinner label={t('prune.looking')} />}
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
          <p class="muted small">{t('common.noUndo')}</p>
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
            {t('common.done')}
          </Button>
        ) : (
          <>
            <Button onClick={onClose} disabled={busy}>
              {t('common.cancel')}
            </Button>
            <Button variant="danger" icon="broom" busy={busy} disabled={chosen.size === 0} onClick={prune}>
              {t('prune.confirm')}
            </Button>
          </>
        )}
      </div>
    </Modal>
  );
}
