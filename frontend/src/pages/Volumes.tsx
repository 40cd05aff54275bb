// Volumes: list with their users, create, remove, and the clean-up.
import { useMemo, useState } from 'preact/hooks';
import { PruneDialog } from '../components/PruneDialog';
import { RemoveDialog } from '../components/RemoveDialog';
import { Icon } from '../components/icons';
import { ListTable, type Col } from '../components/ListTable';
import { Button, FormDialog, Link, PageHeader, RowRemove, parsePairs } from '../components/ui';
import { parseSort, matchesFilter, sortText, useParam } from '../lib/listview';
import { del, get, post } from '../lib/api';
import { t } from '../i18n';
import { dateTime, relative } from '../lib/format';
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
    if (!name.trim()) return setError(t('volumes.needName'));
    let body;
    try {
      body = { name: name.trim(), driver: driver.trim(), options: parsePairs(options, t('form.option')), labels: parsePairs(labels, t('form.label')) };
    } catch (e) {
      return setError((e as Error).message);
    }
    const sent = body;
    if (!(await send(() => post('volumes', sent)))) return;
    toast('ok', t('volumes.created', { name: sent.name }));
    onClose();
    onDone();
  }
  return (
    <FormDialog title={t('volumes.new')} onClose={onClose} onSubmit={submit} busy={busy} error={error} submitLabel={t('volumes.create')}>
      <label class="field">
        <span>{t('col.name')}</span>
        <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} autoFocus required />
      </label>
      <label class="field">
        <span>{t('col.driver')}</span>
        <input value={driver} onInput={(e) => setDriver((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span>{t('volumes.options')}</span>
        <textarea class="mono" rows={2} value={options} placeholder={'type=tmpfs\ndevice=tmpfs'} onInput={(e) => setOptions((e.target as HTMLTextAreaElement).value)} />
      </label>
      <label class="field">
        <span>{t('container.labels')}</span>
        <textarea class="mono" rows={2} value={labels} placeholder={t('form.pairsPlaceholder')} onInput={(e) => setLabels((e.target as HTMLTextAreaElement).value)} />
      </label>
    </FormDialog>
  );
}

function RemoveVolume({ v, onClose, onDone }: { v: Volume; onClose: () => void; onDone: () => void }) {
  return (
    <RemoveDialog
      title={t('volumes.removeTitle', { name: v.name })}
      forceLabel={t('volumes.force')}
      remove={(force) => del(`volumes/${encodeURIComponent(v.name)}`, { query: { force: force ? 'true' : undefined } })}
      done={t('volumes.removed', { name: v.name })}
      onClose={onClose}
      onDone={onDone}
    >
      <p>
        {t('volumes.removeText')}
        {v.usedBy?.length ? ` ${t('volumes.usedByList', { names: v.usedBy.join(', ') })}` : ''}
      </p>
    </RemoveDialog>
  );
}

const columns = (): Col<Volume>[] => [
  { key: 'name', label: t('col.name'), width: 'minmax(0, 2fr)', class: 'mono break cell-name', sort: (v) => v.name, cell: (v) => v.name },
  { key: 'driver', label: t('col.driver'), width: '84px', sort: (v) => v.driver, cell: (v) => v.driver },
  {
    key: 'users',
    label: t('volumes.usedBy'),
    width: 'minmax(0, 1.4fr)',
    sort: (v) => v.usedBy?.length ?? 0,
    cell: (v) =>
      v.usedBy?.length ? (
        v.usedBy.map((u, i) => (
          <span key={u}>
            {i > 0 && ', '}
            <Link to={{ page: 'container', id: u, tab: 'info' }}>{u}</Link>
          </span>
        ))
      ) : (
        <span class="muted">{t('images.unused')}</span>
      ),
  },
  { key: 'mountpoint', label: t('volumes.mountpoint'), width: 'minmax(0, 3fr)', class: 'mono small break', sort: (v) => v.mountpoint, cell: (v) => v.mountpoint },
  { key: 'created', label: t('col.created'), width: '150px', sort: (v) => v.created, descFirst: true, title: (v) => dateTime(v.created), cell: (v) => relative(v.created) },
];

export function Volumes() {
  const COLUMNS = useMemo(columns, []);
  const list = useResource((signal) => get<Volume[]>('volumes', { signal }), 'volumes', 30000);
  const [q, setQ] = useParam('q');
  const [sortParam, setSortParam] = useParam('sort');
  const sort = parseSort(sortParam, COLUMNS.map((c) => c.key), { key: 'name', desc: false });
  const [creating, setCreating] = useState(false);
  const [removing, setRemoving] = useState<Volume | null>(null);
  const [pruning, setPruning] = useState(false);
  return (
    <>
      <PageHeader title={t('route.volumes')} sub={list.data ? t('prune.removedVolumes', { count: list.data.length }) : undefined}>
        <Button icon="broom" data-write collapse onClick={() => setPruning(true)}>
          {t('common.cleanUp')}
        </Button>
        <Button data-write variant="primary" icon="plus" onClick={() => setCreating(true)}>
          {t('volumes.new')}
        </Button>
      </PageHeader>
      <div class="toolbar">
        <label class="search">
          <Icon name="search" />
          <span class="sr-only">{t('volumes.filter')}</span>
          <input type="search" placeholder={t('volumes.filterPlaceholder')} value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <ListTable
        id="volumes-table"
        columns={COLUMNS}
        rows={list.data?.filter((v) => matchesFilter([v.name, v.driver, ...(v.usedBy ?? [])], q))}
        rowKey={(v) => v.name}
        rowAttrs={(v) => ({ 'data-name': v.name })}
        sort={sort}
        onSort={(s) => setSortParam(sortText(s) === 'name' ? '' : sortText(s))}
        actions={(v) => <RowRemove label={t('action.removeNamed', { name: v.name })} onClick={() => setRemoving(v)} />}
        keyboard
        loading={t('volumes.loading')}
        error={list.error}
        retry={list.reload}
        empty={q ? t('volumes.noMatch', { q }) : t('volumes.none')}
      />
      {creating && <CreateVolume onClose={() => setCreating(false)} onDone={list.reload} />}
      {removing && <RemoveVolume v={removing} onClose={() => setRemoving(null)} onDone={list.reload} />}
      <PruneDialog open={pruning} kind="volumes" onClose={() => setPruning(false)} onDone={list.reload} />
    </>
  );
}
