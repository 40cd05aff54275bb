// The terminal audit log: every terminal session opened, refused, failed,
// closed or timed out, newest first, filtered by container, kind and time.
import { useRef, useState } from 'preact/hooks';
import { ListTable } from '../components/ListTable';
import { Badge, Button, Link, PageHeader } from '../components/ui';
import { parseSort, sortText, useParam, writeParams } from '../lib/listview';
import { language, t, type Key } from '../i18n';
import { get } from '../lib/api';
import { dateTime, relative } from '../lib/format';
import { useResource } from '../lib/hooks';
import type { AuditEvent } from '../lib/hosttypes';

const STEP = 100;
/** The most the server lists in one answer. */
const MOST = 500;

const KINDS: Record<string, { label: Key; tone: string }> = {
  open: { label: 'audit.open', tone: 'ok' },
  close: { label: 'audit.close', tone: 'muted' },
  deny: { label: 'audit.deny', tone: 'bad' },
  error: { label: 'audit.error', tone: 'bad' },
  timeout: { label: 'audit.timeout', tone: 'warn' },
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

let clockFormat: [string, Intl.DateTimeFormat] | undefined;
function clock(text: string): string {
  const d = new Date(text);
  if (clockFormat?.[0] !== language())
    clockFormat = [language(), new Intl.DateTimeFormat(language(), { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' })];
  return Number.isNaN(d.getTime()) ? text : clockFormat[1].format(d);
}

function duration(ms: number | undefined): string {
  if (!ms) return '';
  const s = Math.round(ms / 1000);
  if (s < 60) return t('audit.seconds', { s: Number((ms / 1000).toFixed(s < 10 ? 1 : 0)) });
  if (s < 3600) return t('audit.minutes', { m: Math.floor(s / 60), s: s % 60 });
  return t('audit.hours', { h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60) });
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
      <PageHeader title={t('route.audit')} sub={t('audit.sub')} />
      <div class="toolbar audit-filters">
        <label class="inline-field">
          <span>{t('overview.container')}</span>
          <input
            list="audit-containers"
            value={f.container}
            placeholder={t('create.all')}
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
          <span>{t('audit.event')}</span>
          <select value={f.event} onChange={(e) => update({ event: (e.target as HTMLSelectElement).value })}>
            <option value="">{t('create.all')}</option>
            {Object.entries(KINDS).map(([k, v]) => (
              <option key={k} value={k}>
                {t(v.label)}
              </option>
            ))}
          </select>
        </label>
        <label class="inline-field">
          <span>{t('audit.since')}</span>
          <select value={custom ? 'custom' : f.since} onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            update({ since: v === 'custom' ? new Date(Date.now() - 86400000).toISOString().slice(0, 16) : v });
          }}>
            <option value="">{t('audit.anyTime')}</option>
            <option value="hour">{t('audit.lastHour')}</option>
            <option value="day">{t('audit.lastDay')}</option>
            <option value="week">{t('audit.lastWeek')}</option>
            <option value="custom">{t('audit.custom')}</option>
          </select>
        </label>
        {custom && (
          <label class="inline-field">
            <span class="sr-only">{t('audit.sinceWhen')}</span>
            <input type="datetime-local" value={f.since} onChange={(e) => update({ since: (e.target as HTMLInputElement).value })} />
          </label>
        )}
        {filtered && (
          <Button small variant="ghost" icon="x" onClick={() => update({ container: '', event: '', since: '' })}>
            {t('audit.clear')}
          </Button>
        )}
        <div class="spacer" />
        <Button icon="refresh" iconOnly busy={list.loading && !!rows} onClick={list.reload} title={t('common.refresh')}>
          {t('common.refresh')}
        </Button>
      </div>
      <ListTable
        id="audit-table"
        columns={[
          {
            key: 'time',
            label: t('audit.time'),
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
          {
            key: 'event',
            label: t('audit.event'),
            width: '100px',
            sort: (e) => e.event,
            cell: (e) => <Badge tone={KINDS[e.event]?.tone ?? 'muted'}>{KINDS[e.event] ? t(KINDS[e.event].label) : e.event}</Badge>,
          },
          {
            key: 'container',
            label: t('overview.container'),
            width: 'minmax(0, 18fr)',
            class: 'break',
            sort: (e) => e.containerId,
            cell: (e) =>
              e.containerId ? (
                <>
                  <Link to={{ page: 'container', id: e.containerId, tab: 'info' }}>{e.containerId.length > 24 ? e.containerId.slice(0, 12) : e.containerId}</Link>
                  {f.container !== e.containerId && (
                    <Button small iconOnly variant="ghost" icon="search" class="only-this" onClick={() => update({ container: e.containerId! })} title={t('audit.only', { id: e.containerId })}>
                      {t('audit.only', { id: e.containerId })}
                    </Button>
                  )}
                </>
              ) : (
                '–'
              ),
          },
          { key: 'command', label: t('container.command'), width: 'minmax(0, 16fr)', class: 'mono break', sort: (e) => e.command, cell: (e) => e.command },
          {
            key: 'size',
            label: t('images.size'),
            width: '80px',
            class: 'small',
            sort: (e) => (e.rows && e.cols ? e.rows * e.cols : undefined),
            cell: (e) => `${e.rows && e.cols ? `${e.cols}×${e.rows}` : ''}${e.tty === false && e.event === 'open' ? ` ${t('audit.noTty')}` : ''}`,
          },
          { key: 'duration', label: t('audit.duration'), width: '100px', sort: (e) => e.durationMs, cell: (e) => duration(e.durationMs) },
          { key: 'from', label: t('storage.from'), width: '150px', class: 'mono small', sort: (e) => e.remote, cell: (e) => e.remote },
          { key: 'message', label: t('audit.message'), width: 'minmax(0, 20fr)', class: 'small break server-message', sort: (e) => e.message, cell: (e) => e.message },
        ]}
        rows={rows}
        rowKey={(e) => e.id + e.event}
        rowAttrs={(e) => ({ 'data-event': e.event, 'data-container': e.containerId })}
        sort={sort}
        onSort={(s) => setSortParam(sortText(s) === '-time' ? '' : sortText(s))}
        loading={t('audit.loading')}
        error={list.error}
        retry={list.reload}
        empty={filtered ? t('audit.noMatch') : t('audit.none')}
      />
      {rows && rows.length > 0 && (
        <div class="pager">
          <span class="small muted">
            {t('audit.count', { count: rows.length })}
          </span>
          {full && limit < MOST && (
            <Button small onClick={() => setLimit(Math.min(MOST, limit + STEP))} busy={list.loading}>
              {t('audit.older')}
            </Button>
          )}
          {full && limit >= MOST && <span class="small muted">{t('audit.most', { most: MOST })}</span>}
        </div>
      )}
    </>
  );
}
