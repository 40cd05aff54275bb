// Networks: list, create, remove, and the clean-up of unused objects.
import { useState } from 'preact/hooks';
import { PruneDialog } from '../components/PruneDialog';
import { RemoveDialog } from '../components/RemoveDialog';
import { Icon } from '../components/icons';
import { ListTable, type Col } from '../components/ListTable';
import { Badge, Button, FormDialog, Link, PageHeader, RowRemove, parsePairs } from '../components/ui';
import { matchesFilter, parseSort, sortText, useParam } from '../lib/listview';
import { del, get, post } from '../lib/api';
import { t } from '../i18n';
import { byName, dateTime, relative, shortId } from '../lib/format';
import { useResource, useSubmit } from '../lib/hooks';
import { toast } from '../lib/toast';
import type { Container, Network } from '../lib/types';

const BUILTIN = new Set(['bridge', 'host', 'none']);

function CreateNetwork({ onClose, onDone }: { onClose: () => void; onDone: () => void }) {
  const [f, setF] = useState({ name: '', driver: 'bridge', subnet: '', gateway: '', ipRange: '', internal: false, attachable: false, enableIPv6: false, labels: '' });
  const { busy, error, setError, submit: send } = useSubmit();
  const set = (patch: Partial<typeof f>) => setF({ ...f, ...patch });
  const text = (k: 'name' | 'subnet' | 'gateway' | 'ipRange' | 'labels') => (e: Event) => set({ [k]: (e.target as HTMLInputElement).value });
  const flag = (k: 'internal' | 'attachable' | 'enableIPv6') => (e: Event) => set({ [k]: (e.target as HTMLInputElement).checked });

  async function submit() {
    if (busy) return;
    if (!f.name.trim()) return setError(t('networks.needName'));
    if ((f.gateway.trim() || f.ipRange.trim()) && !f.subnet.trim()) return setError(t('networks.needSubnet'));
    let labels;
    try {
      labels = parsePairs(f.labels, t('form.label'));
    } catch (e) {
      return setError((e as Error).message);
    }
    const ok = await send(() =>
      post('networks', {
        name: f.name.trim(),
        driver: f.driver,
        subnet: f.subnet.trim(),
        gateway: f.gateway.trim(),
        ipRange: f.ipRange.trim(),
        internal: f.internal,
        attachable: f.attachable,
        enableIPv6: f.enableIPv6,
        labels,
      }),
    );
    if (!ok) return;
    toast('ok', t('networks.created', { name: f.name.trim() }));
    onClose();
    onDone();
  }

  return (
    <FormDialog title={t('networks.new')} onClose={onClose} onSubmit={submit} busy={busy} error={error} submitLabel={t('networks.create')}>
      <label class="field">
        <span>{t('col.name')}</span>
        <input value={f.name} onInput={text('name')} autoFocus required />
      </label>
      <label class="field">
        <span>{t('col.driver')}</span>
        <select value={f.driver} onChange={(e) => set({ driver: (e.target as HTMLSelectElement).value })}>
          <option value="bridge">bridge</option>
          <option value="macvlan">macvlan</option>
          <option value="ipvlan">ipvlan</option>
          <option value="overlay">overlay</option>
        </select>
      </label>
      <div class="form-row">
        <label class="field">
          <span>{t('networks.subnet')}</span>
          <input class="mono" value={f.subnet} placeholder={t('networks.subnetPlaceholder')} onInput={text('subnet')} />
        </label>
        <label class="field">
          <span>{t('networks.gateway')}</span>
          <input class="mono" value={f.gateway} placeholder="172.30.0.1" onInput={text('gateway')} />
        </label>
      </div>
      <label class="field">
        <span>{t('networks.ipRange')}</span>
        <input class="mono" value={f.ipRange} placeholder={t('networks.ipRangePlaceholder')} onInput={text('ipRange')} />
      </label>
      <label class="field">
        <span>{t('container.labels')}</span>
        <textarea class="mono" rows={2} value={f.labels} placeholder={t('form.pairsPlaceholder')} onInput={text('labels')} />
      </label>
      <label class="check">
        <input type="checkbox" checked={f.internal} onChange={flag('internal')} />
        <span>{t('networks.internalText')}</span>
      </label>
      <label class="check">
        <input type="checkbox" checked={f.attachable} onChange={flag('attachable')} />
        <span>{t('networks.attachable')}</span>
      </label>
      <label class="check">
        <input type="checkbox" checked={f.enableIPv6} onChange={flag('enableIPv6')} />
        <span>IPv6</span>
      </label>
    </FormDialog>
  );
}

function RemoveNetwork({ n, attached, onClose, onDone }: { n: Network; attached: string[]; onClose: () => void; onDone: () => void }) {
  return (
    <RemoveDialog
      title={t('networks.removeTitle', { name: n.name })}
      remove={() => del(`networks/${encodeURIComponent(n.id)}`)}
      done={t('networks.removed', { name: n.name })}
      onClose={onClose}
      onDone={onDone}
    >
      <p>{attached.length ? t('networks.stillAttached', { names: attached.join(', ') }) : t('networks.noneAttached')}</p>
    </RemoveDialog>
  );
}

/**
 * The Engine's network list leaves out the attached containers, so they are
 * taken from the container list: network name → the containers on it.
 */
async function loadNetworks(signal: AbortSignal): Promise<{ networks: Network[]; attached: Map<string, Container[]> }> {
  const [networks, containers] = await Promise.all([
    get<Network[]>('networks', { signal }),
    get<Container[]>('containers', { signal, query: { all: 'true' } }).catch(() => [] as Container[]),
  ]);
  const attached = new Map<string, Container[]>();
  for (const c of containers) {
    for (const n of c.networks ?? []) attached.set(n, [...(attached.get(n) ?? []), c]);
  }
  return { networks, attached };
}

interface Member {
  name: string;
  detail: string;
  status: string;
}

export function Networks() {
  const res = useResource(loadNetworks, 'networks', 30000);
  const list = { ...res, data: res.data?.networks };
  const [q, setQ] = useParam('q');
  const [sortParam, setSortParam] = useParam('sort');
  const attachedTo = (n: Network): Member[] => {
    const names = new Set(Object.values(n.containers ?? {}).map((c) => c.name));
    return [
      ...Object.values(n.containers ?? {}).map((c) => ({ name: c.name, detail: c.ipv4Address, status: 'running' })),
      ...(res.data?.attached.get(n.name) ?? []).filter((c) => !names.has(c.name)).map((c) => ({ name: c.name, detail: '', status: c.status })),
    ];
  };
  const [creating, setCreating] = useState(false);
  const [removing, setRemoving] = useState<Network | null>(null);
  const [pruning, setPruning] = useState(false);
  const columns: Col<Network>[] = [
    {
      key: 'name',
      label: t('col.name'),
      width: 'minmax(0, 22fr)',
      class: 'cell-name',
      sort: (n) => n.name,
      cell: (n) => (
        <>
          <strong>{n.name}</strong> {BUILTIN.has(n.name) && <Badge>{t('networks.builtin')}</Badge>} {n.internal && <Badge tone="info">{t('networks.internal')}</Badge>}
          <div class="muted small mono">{shortId(n.id)}</div>
        </>
      ),
    },
    { key: 'driver', label: t('col.driver'), width: '96px', sort: (n) => n.driver, cell: (n) => n.driver },
    {
      key: 'subnet',
      label: t('networks.subnet'),
      width: 'minmax(0, 24fr)',
      class: 'mono',
      sort: (n) => n.ipam?.config?.[0]?.subnet,
      cell: (n) => (
        <div>
          {(n.ipam?.config ?? []).map((c) => (
            <div key={c.subnet}>
              {c.subnet}
              {c.gateway && <span class="muted"> {t('networks.gw', { gateway: c.gateway })}</span>}
            </div>
          ))}
        </div>
      ),
    },
    {
      key: 'containers',
      label: t('route.containers'),
      width: 'minmax(0, 24fr)',
      sort: (n) => attachedTo(n).length,
      cell: (n) => {
        const attached = attachedTo(n);
        return attached.length === 0 ? (
          <span class="muted">{t('common.none')}</span>
        ) : (
          <div>
            {attached.map((c) => (
              <div key={c.name} class="small">
                <Link to={{ page: 'container', id: c.name, tab: 'info' }}>{c.name}</Link> <span class="muted mono">{c.detail || (c.status === 'running' ? '' : c.status)}</span>
              </div>
            ))}
          </div>
        );
      },
    },
    { key: 'created', label: t('col.created'), width: '150px', sort: (n) => n.created, descFirst: true, title: (n) => dateTime(n.created), cell: (n) => relative(n.created) },
  ];
  const sort = parseSort(sortParam, columns.map((c) => c.key), { key: 'name', desc: false });
  const rows = list.data?.filter((n) => matchesFilter([n.name, n.driver, ...(n.ipam?.config ?? []).map((c) => c.subnet), ...attachedTo(n).map((c) => c.name)], q));
  // Without a chosen sort: the built-in networks first, then by name.
  const builtinFirst = (ns: Network[]) => [...ns].sort((a, b) => Number(BUILTIN.has(b.name)) - Number(BUILTIN.has(a.name)) || byName(a.name, b.name));
  return (
    <>
      <PageHeader title={t('route.networks')} sub={list.data ? t('prune.removedNetworks', { count: list.data.length }) : undefined}>
        <Button icon="broom" data-write collapse onClick={() => setPruning(true)}>
          {t('common.cleanUp')}
        </Button>
        <Button data-write variant="primary" icon="plus" onClick={() => setCreating(true)}>
          {t('networks.new')}
        </Button>
      </PageHeader>
      <div class="toolbar">
        <label class="search">
          <Icon name="search" />
          <span class="sr-only">{t('networks.filter')}</span>
          <input type="search" placeholder={t('networks.filterPlaceholder')} value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <ListTable
        id="networks-table"
        columns={columns}
        rows={sortParam || !rows ? rows : builtinFirst(rows)}
        rowKey={(n) => n.id}
        rowAttrs={(n) => ({ 'data-name': n.name })}
        sort={sortParam ? sort : undefined}
        onSort={(s) => setSortParam(sortText(s))}
        actions={(n) => (BUILTIN.has(n.name) ? null : <RowRemove label={t('action.removeNamed', { name: n.name })} onClick={() => setRemoving(n)} />)}
        keyboard
        loading={t('networks.loading')}
        error={list.error}
        retry={list.reload}
        empty={q ? t('networks.noMatch', { q }) : t('networks.none')}
      />
      {creating && <CreateNetwork onClose={() => setCreating(false)} onDone={list.reload} />}
      {removing && <RemoveNetwork n={removing} attached={attachedTo(removing).map((c) => c.name)} onClose={() => setRemoving(null)} onDone={list.reload} />}
      <PruneDialog open={pruning} kind="networks" onClose={() => setPruning(false)} onDone={list.reload} />
    </>
  );
}
