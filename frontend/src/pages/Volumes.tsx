// Volumes: list with their users, create, remove, and the clean-up.
import { useState } from 'preact/hooks';
import { PruneDialog } from '../components/PruneDialog';
import { RemoveDialog } from '../components/RemoveDialog';
import { Button, Empty, ErrorPanel, FormDialog, PageHeader, Spinner, parsePairs } from '../components/ui';
import { del, get, post } from '../lib/api';
import { count, dateTime, relative } from '../lib/format';
import { useResource } from '../lib/hooks';
import { toast } from '../lib/toast';
import type { Volume } from '../lib/types';

function CreateVolume({ onClose, onDone }: { onClose: () => void; onDone: () => void }) {
  const [name, setName] = useState('');
  const [driver, setDriver] = useState('local');
  const [options, setOptions] = useState('');
  const [labels, setLabels] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  async function submit() {
    if (busy) return;
    setError(undefined);
    if (!name.trim()) return setError('A volume needs a name.');
    let body;
    try {
      body = { name: name.trim(), driver: driver.trim(), options: parsePairs(options, 'Option'), labels: parsePairs(labels, 'Label') };
    } catch (e) {
      return setError((e as Error).message);
    }
    setBusy(true);
    try {
      await post('volumes', body);
      toast('ok', `Volume ${body.name} created`);
      onClose();
      onDone();
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  }
  return (
    <FormDialog title="New volume" onClose={onClose} onSubmit={submit} busy={busy} error={error} submitLabel="Create volume">
      <label class="field">
        <span>Name</span>
        <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} autoFocus required />
      </label>
      <label class="field">
        <span>Driver</span>
        <input value={driver} onInput={(e) => setDriver((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span>Driver options</span>
        <textarea class="mono" rows={2} value={options} placeholder={'type=tmpfs\ndevice=tmpfs'} onInput={(e) => setOptions((e.target as HTMLTextAreaElement).value)} />
      </label>
      <label class="field">
        <span>Labels</span>
        <textarea class="mono" rows={2} value={labels} placeholder="key=value, one per line" onInput={(e) => setLabels((e.target as HTMLTextAreaElement).value)} />
      </label>
    </FormDialog>
  );
}

function RemoveVolume({ v, onClose, onDone }: { v: Volume; onClose: () => void; onDone: () => void }) {
  return (
    <RemoveDialog
      title={`Remove volume ${v.name}?`}
      forceLabel="Force"
      remove={(force) => del(`volumes/${encodeURIComponent(v.name)}`, { query: { force: force ? 'true' : undefined } })}
      done={`Volume ${v.name} removed`}
      onClose={onClose}
      onDone={onDone}
    >
      <p>Its data is deleted for good.{v.usedBy?.length ? ` Used by: ${v.usedBy.join(', ')}.` : ''}</p>
    </RemoveDialog>
  );
}

export function Volumes() {
  const list = useResource((signal) => get<Volume[]>('volumes', { signal }), 'volumes', 30000);
  const [creating, setCreating] = useState(false);
  const [removing, setRemoving] = useState<Volume | null>(null);
  const [pruning, setPruning] = useState(false);
  const rows = [...(list.data ?? [])].sort((a, b) => a.name.localeCompare(b.name));
  return (
    <>
      <PageHeader title="Volumes" sub={list.data ? count(list.data.length, 'volume') : undefined}>
        <Button icon="broom" onClick={() => setPruning(true)}>
          Clean up…
        </Button>
        <Button variant="primary" icon="plus" onClick={() => setCreating(true)}>
          New volume
        </Button>
      </PageHeader>
      {list.error && <ErrorPanel error={list.error} retry={list.reload} />}
      {!list.data && !list.error && <Spinner label="Loading volumes" />}
      {list.data && rows.length === 0 && <Empty>No volumes yet.</Empty>}
      {rows.length > 0 && (
        <div class="table-wrap">
          <table class="table responsive" id="volumes-table">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">Driver</th>
                <th scope="col">Used by</th>
                <th scope="col">Mount point</th>
                <th scope="col">Created</th>
                <th scope="col" class="actions-col">
                  <span class="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {rows.map((v) => (
                <tr key={v.name}>
                  <td data-label="Name" class="mono break">
                    {v.name}
                  </td>
                  <td data-label="Driver">{v.driver}</td>
                  <td data-label="Used by">{v.usedBy?.length ? v.usedBy.join(', ') : <span class="muted">unused</span>}</td>
                  <td data-label="Mount point" class="mono small break">
                    {v.mountpoint}
                  </td>
                  <td data-label="Created" title={dateTime(v.created)}>
                    {relative(v.created)}
                  </td>
                  <td class="actions-col">
                    <div class="row-actions">
                      <Button small iconOnly icon="trash" variant="danger" onClick={() => setRemoving(v)} title={`Remove ${v.name}`}>
                        {`Remove ${v.name}`}
                      </Button>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {creating && <CreateVolume onClose={() => setCreating(false)} onDone={list.reload} />}
      {removing && <RemoveVolume v={removing} onClose={() => setRemoving(null)} onDone={list.reload} />}
      <PruneDialog open={pruning} onClose={() => setPruning(false)} onDone={list.reload} />
    </>
  );
}
