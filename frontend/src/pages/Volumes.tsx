// Volumes: list with their users, create, remove, and the clean-up.
import { useState } from 'preact/hooks';
import { PruneDialog } from '../components/PruneDialog';
import { RemoveDialog } from '../components/RemoveDialog';
import { Button, FormDialog, ListTable, PageHeader, RowRemove, parsePairs } from '../components/ui';
import { del, get, post } from '../lib/api';
import { byName, count, dateTime, relative } from '../lib/format';
import { useResource, useSubmit } from '../lib/hooks';
import { toast } from '../lib/toast';
import type { Volume } from '../lib/types';

function CreateVolume({ onClose, onDone }: { onClose: () => void; onDone: () => void }) {
  const [name, setName] = useState('');
  const [driver, setDriver] = useState('local');
  const [options, setOptions] = useState('');
  const [labels, setLabels] = useState('');
  const { busy, error, setError, submit: send } = useSubmit();
  async function submit() {
    if (busy) return;
    if (!name.trim()) return setError('A volume needs a name.');
    let body;
    try {
      body = { name: name.trim(), driver: driver.trim(), options: parsePairs(options, 'Option'), labels: parsePairs(labels, 'Label') };
    } catch (e) {
      return setError((e as Error).message);
    }
    const sent = body;
    if (!(await send(() => post('volumes', sent)))) return;
    toast('ok', `Volume ${sent.name} created`);
    onClose();
    onDone();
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
  const rows = [...(list.data ?? [])].sort((a, b) => byName(a.name, b.name));
  return (
    <>
      <PageHeader title="Volumes" sub={list.data ? count(list.data.length, 'volume') : undefined}>
        <Button icon="broom" data-write onClick={() => setPruning(true)}>
          Clean up…
        </Button>
        <Button data-write variant="primary" icon="plus" onClick={() => setCreating(true)}>
          New volume
        </Button>
      </PageHeader>
      <ListTable
        id="volumes-table"
        template="minmax(0, 2fr) 84px minmax(0, 1.4fr) minmax(0, 3fr) 150px 64px"
        columns={['Name', 'Driver', 'Used by', 'Mount point', 'Created']}
        loading="Loading volumes"
        error={list.error}
        retry={list.reload}
        empty="No volumes yet."
      >
        {list.data &&
          rows.map((v) => (
            <div role="row" class="lt-row" key={v.name}>
              <div role="cell" data-label="Name" class="mono break">
                {v.name}
              </div>
              <div role="cell" data-label="Driver">{v.driver}</div>
              <div role="cell" data-label="Used by">{v.usedBy?.length ? v.usedBy.join(', ') : <span class="muted">unused</span>}</div>
              <div role="cell" data-label="Mount point" class="mono small break">
                {v.mountpoint}
              </div>
              <div role="cell" data-label="Created" title={dateTime(v.created)}>
                {relative(v.created)}
              </div>
              <RowRemove label={`Remove ${v.name}`} onClick={() => setRemoving(v)} />
            </div>
          ))}
      </ListTable>
      {creating && <CreateVolume onClose={() => setCreating(false)} onDone={list.reload} />}
      {removing && <RemoveVolume v={removing} onClose={() => setRemoving(null)} onDone={list.reload} />}
      <PruneDialog open={pruning} kind="volumes" onClose={() => setPruning(false)} onDone={list.reload} />
    </>
  );
}
