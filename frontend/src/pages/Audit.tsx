// The terminal audit log: every terminal session opened, refused, failed,
// closed or timed out, newest first, filtered by container, kind and time.
import './host.css';
import { useRef, useState } from 'preact/hooks';
import { Badge, Button, Link, ListTable, PageHeader } from '../components/ui';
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
  const p = new URLSearchParams();
  if (f.container) p.set('container', f.container);
  if (f.event) p.set('event', f.event);
  if (f.since) p.set('since', f.since);
  const search = p.toString();
  history.replaceState(null, '', location.pathname + (search ? `?${search}` : ''));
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
        template="170px 100px minmax(0, 18fr) minmax(0, 16fr) 80px 100px 150px minmax(0, 20fr) 0px"
        columns={['Time', 'Event', 'Container', 'Command', 'Size', 'Duration', 'From', 'Message']}
        loading="Reading the audit log"
        error={list.error}
        retry={list.reload}
        empty={filtered ? 'No session matches these filters.' : 'No terminal session has been opened yet.'}
      >
        {rows?.map((e) => (
          <div role="row" class="lt-row" key={e.id + e.event} data-event={e.event} data-container={e.containerId}>
            <div role="cell" data-label="Time" title={dateTime(e.timestamp)}>
              {relative(e.timestamp)}
              <div class="muted small">{clock(e.timestamp)}</div>
            </div>
            <div role="cell" data-label="Event">
              <Badge tone={KINDS[e.event]?.tone ?? 'muted'}>{KINDS[e.event]?.label ?? e.event}</Badge>
            </div>
            <div role="cell" data-label="Container" class="break">
              {e.containerId ? (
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
              )}
            </div>
            <div role="cell" data-label="Command" class="mono break">
              {e.command}
            </div>
            <div role="cell" data-label="Size" class="small">
              {e.rows && e.cols ? `${e.cols}×${e.rows}` : ''}
              {e.tty === false && e.event === 'open' ? ' no tty' : ''}
            </div>
            <div role="cell" data-label="Duration">{duration(e.durationMs)}</div>
            <div role="cell" data-label="From" class="mono small">
              {e.remote}
            </div>
            <div role="cell" data-label="Message" class="small break server-message">
              {e.message}
            </div>
            <div role="cell" class="actions-col" />
          </div>
        ))}
      </ListTable>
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
