// The terminal audit log: every terminal session opened, refused, failed,
// closed or timed out, newest first, filtered by container, kind and time.
import { useRef, useState } from 'preact/hooks';
import { ListTable } from '../components/ListTable';
import { Badge, Button, Link, PageHeader } from '../components/ui';
import { parseSort, sortText, useParam, writeParams } from '../lib/listview';
import { get } from '../lib/api';
import { dateTime, relative } from '../lib/format';
import { useResource } from '../lib/hooks';
import type { AuditEvent } from '../lib/hosttypes';

const STEP = 100;
/** The most the server lists in one answer. */
const MOST = 500;

const KINDS: Record<string, { label: string; tone: string }> = {
  open: { label: 'opened', tone: 'ok' },
  close: { label: 'closed', tone: 'muted' },
  deny: { label: 'refused', tone: 'bad' },
  error: { label: 'failed', tone: 'bad' },
  timeout: { label: 'timed out', tone: 'warn' },
};

const SINCE: Record<string, number> = { hour: 3600, day: 86400, week: 7 * 86400 };

interface Filters {
  container: string;
  event: string;
  since: string;
}

function readFilters(): Filters {
  const p = new URLSearchParams(location.search);
  return { container: p.get('container') ?? '', event: p.get('event') ?? '', since: p.get('since') ?? '' };
}

function writeFilters(f: Filters): void {
  writeParams({ container: f.container, event: f.event, since: f.since });
}

/** The RFC 3339 time a since choice stands for ("hour", "day", "week", or a datetime-local value). */
function sinceTime(since: string): string | undefined {
  if (!since) return undefined;
  const d = SINCE[since] ? new Date(Date.now() - SINCE[since] * 1000) : new Date(since);
  if (Number.isNaN(d.getTime())) return undefined;
  return d.toISOString().replace(/\.\d+Z$/, 'Z');
}

const clockFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' });
function clock(t: string): string {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : clockFormat.format(d);
}

function duration(ms: number | undefined): string {
  if (!ms) return '';
  const s = Math.round(ms / 1000);
  if (s < 60) return `${(ms / 1000).toFixed(s < 10 ? 1 : 0)} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

export function Audit() {
  const [f, setF] = useState<Filters>(readFilters);
  const [sortParam, setSortParam] = useParam('sort');
  const sort = parseSort(sortParam, ['time', 'event', 'container', 'command', 'size', 'duration', 'from', 'message'], { key: 'time', desc: true });
  const [limit, setLimit] = useState(STEP);
  const custom = f.since !== '' && !SINCE[f.since];
  const list = useResource(
    (signal) =>
      get<AuditEvent[]>('terminal/audit', {
        signal,
        query: { limit, containerId: f.container.trim() || undefined, event: f.event || undefined, since: sinceTime(f.since) },
      }),
    `audit:${limit}:${f.container.trim()}:${f.event}:${f.since}`,
    15000,
  );
  const update = (patch: Partial<Filters>) => {
    const next = { ...f, ...patch };
    setF(next);
    setLimit(STEP);
    writeFilters(next);
  };
  // "Show older" asks again with a larger limit: the rows shown stay until the answer.
  const filterKey = `${f.container.trim()}:${f.event}:${f.since}`;
  const last = useRef<{ key: string; rows?: AuditEvent[] }>({ key: '' });
  if (list.data) last.current = { key: filterKey, rows: list.data };
  const rows = list.data ?? (last.current.key === filterKey ? last.current.rows : undefined);
  const containers = [...new Set((rows ?? []).map((e) => e.containerId).filter(Boolean) as string[])];
  const full = rows !== undefined && rows.length >= limit;
  const filtered = f.container || f.event || f.since;

  return (
    <>
      <PageHeader title="Terminal audit" sub="Every terminal session into a container, newest first" />
      <div class="toolbar audit-filters">
        <label class="inline-field">
          <span>Container</span>
          <input
            list="audit-containers"
            value={f.container}
            placeholder="all"
            class="mono"
            onChange={(e) => update({ container: (e.target as HTMLInputElement).value })}
            onKeyDown={(e) => e.key === 'Enter' && update({ container: (e.target as HTMLInputElement).value })}
          />
          <datalist id="audit-containers">
            {containers.map((c) => (
              <option key={c} value={c} />
            ))}
          </datalist>
        </label>
        <label class="inline-field">
          <span>Event</span>
          <select value={f.event} onChange={(e) => update({ event: (e.target as HTMLSelectElement).value })}>
            <option value="">all</option>
            {Object.entries(KINDS).map(([k, v]) => (
              <option key={k} value={k}>
                {v.label}
              </option>
            ))}
          </select>
        </label>
        <label class="inline-field">
          <span>Since</span>
          <select value={custom ? 'custom' : f.since} onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            update({ since: v === 'custom' ? new Date(Date.now() - 86400000).toISOString().slice(0, 16) : v });
          }}>
            <option value="">any time</option>
            <option value="hour">the last hour</option>
            <option value="day">the last 24 hours</option>
            <option value="week">the last 7 days</option>
            <option value="custom">a time…</option>
          </select>
        </label>
        {custom && (
          <label class="inline-field">
            <span class="sr-only">Since when</span>
            <input type="datetime-local" value={f.since} onChange={(e) => update({ since: (e.target as HTMLInputElement).value })} />
          </label>
        )}
        {filtered && (
          <Button small variant="ghost" icon="x" onClick={() => update({ container: '', event: '', since: '' })}>
            Clear filters
          </Button>
        )}
        <div class="spacer" />
        <Button icon="refresh" iconOnly busy={list.loading && !!rows} onClick={list.reload} title="Refresh">
          Refresh
        </Button>
      </div>
      <ListTable
        id="audit-table"
        columns={[
          {
            key: 'time',
            label: 'Time',
            width: '170px',
            sort: (e) => e.timestamp,
            descFirst: true,
            title: (e) => dateTime(e.timestamp),
            cell: (e) => (
              <>
                {relative(e.timestamp)}
                <div class="muted small">{clock(e.timestamp)}</div>
              </>
            ),
          },
          { key: 'event', label: 'Event', width: '100px', sort: (e) => e.event, cell: (e) => <Badge tone={KINDS[e.event]?.tone ?? 'muted'}>{KINDS[e.event]?.label ?? e.event}</Badge> },
          {
            key: 'container',
            label: 'Container',
            width: 'minmax(0, 18fr)',
            class: 'break',
            sort: (e) => e.containerId,
            cell: (e) =>
              e.containerId ? (
                <>
                  <Link to={{ page: 'container', id: e.containerId, tab: 'info' }}>{e.containerId.length > 24 ? e.containerId.slice(0, 12) : e.containerId}</Link>
                  {f.container !== e.containerId && (
                    <Button small iconOnly variant="ghost" icon="search" class="only-this" onClick={() => update({ container: e.containerId! })} title={`Show only ${e.containerId}`}>
                      {`Show only ${e.containerId}`}
                    </Button>
                  )}
                </>
              ) : (
                '–'
              ),
          },
          { key: 'command', label: 'Command', width: 'minmax(0, 16fr)', class: 'mono break', sort: (e) => e.command, cell: (e) => e.command },
          {
            key: 'size',
            label: 'Size',
            width: '80px',
            class: 'small',
            sort: (e) => (e.rows && e.cols ? e.rows * e.cols : undefined),
            cell: (e) => `${e.rows && e.cols ? `${e.cols}×${e.rows}` : ''}${e.tty === false && e.event === 'open' ? ' no tty' : ''}`,
          },
          { key: 'duration', label: 'Duration', width: '100px', sort: (e) => e.durationMs, cell: (e) => duration(e.durationMs) },
          { key: 'from', label: 'From', width: '150px', class: 'mono small', sort: (e) => e.remote, cell: (e) => e.remote },
          { key: 'message', label: 'Message', width: 'minmax(0, 20fr)', class: 'small break server-message', sort: (e) => e.message, cell: (e) => e.message },
        ]}
        rows={rows}
        rowKey={(e) => e.id + e.event}
        rowAttrs={(e) => ({ 'data-event': e.event, 'data-container': e.containerId })}
        sort={sort}
        onSort={(s) => setSortParam(sortText(s) === '-time' ? '' : sortText(s))}
        loading="Reading the audit log"
        error={list.error}
        retry={list.reload}
        empty={filtered ? 'No session matches these filters.' : 'No terminal session has been opened yet.'}
      />
      {rows && rows.length > 0 && (
        <div class="pager">
          <span class="small muted">
            {rows.length.toLocaleString()} {rows.length === 1 ? 'event' : 'events'}, newest first
          </span>
          {full && limit < MOST && (
            <Button small onClick={() => setLimit(Math.min(MOST, limit + STEP))} busy={list.loading}>
              Show older
            </Button>
          )}
          {full && limit >= MOST && <span class="small muted">The log lists at most {MOST} events at a time: narrow the filters to see older ones.</span>}
        </div>
      )}
    </>
  );
}
