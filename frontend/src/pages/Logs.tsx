// A container's log: the last lines, or followed live, in a bounded buffer
// drawn as a virtual list so that a chatty container neither grows the tab
// nor slows it down.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Button, ServerMessage } from '../components/ui';
import { t, language } from '../i18n';
import { ApiError, get, stream } from '../lib/api';
import { number } from '../lib/format';
import { Ring } from '../lib/ring';
import type { ContainerDetail } from '../lib/types';

/** Lines the page keeps; older ones are dropped. */
export const MAX_LINES = 10000;
const ROW = 20;
const OVERSCAN = 20;

interface LogLine {
  n: number;
  ts: string;
  text: string;
  err: boolean;
  /** A line of the page's own, such as "the container started again". */
  marker: boolean;
}

// The Engine's own time stamp in front of a line (asked for with timestamps=true).
const STAMP = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d) /;

/**
 * One event's line. The time is the one written in the line by its source
 * (the Engine's stamp); the time an event was received is not the line's
 * time, so it is used only when `received` allows it.
 */
export function toLine(n: number, data: string, received = false): LogLine | null {
  let ev: { line?: string; stream?: string; timestamp?: string; marker?: boolean };
  try {
    ev = JSON.parse(data);
  } catch {
    return null;
  }
  let text = ev.line ?? '';
  let ts = received ? (ev.timestamp ?? '') : '';
  const m = STAMP.exec(text);
  if (m) {
    ts = `${m[1]}${(m[2] ?? '').slice(0, 4)}${m[3]}`;
    text = text.slice(m[0].length);
  }
  return { n, ts, text, err: ev.stream === 'stderr', marker: ev.marker === true };
}

/** Local date and time of a line, as [date, time]; milliseconds only when the stamp has them. */
export function displayTime(ts: string): [string, string] {
  if (!ts) return ['', ''];
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return ['', ts];
  const pad = (x: number, w = 2) => String(x).padStart(w, '0');
  const fraction = /T\d\d:\d\d:\d\d\.\d/.test(ts) ? `.${pad(d.getMilliseconds(), 3)}` : '';
  return [`${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} `, `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${fraction}`];
}

/** The lines of a log text (the last line break ends the last line, it does not start another). */
export function splitLog(text: string): string[] {
  if (!text) return [];
  const lines = text.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines.map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
}

type Phase = 'connecting' | 'streaming' | 'waiting' | 'ended' | 'failed';
type Which = 'both' | 'stdout' | 'stderr';

/**
 * Where log lines come from: `read` delivers each line as the JSON text of
 * {line, stream, timestamp} to `push` and resolves when the log ends; an
 * "error" it reports goes to `fail`; `waiting` says when a followed log waits
 * for its source to run again. `download` fetches the whole log as text.
 * `receivedTimes`: the events' timestamp is the line's own time.
 */
export interface LogSource {
  key: string;
  /** A name for the downloaded file, without extension. */
  name: string;
  receivedTimes?: boolean;
  read: (
    opts: { follow: boolean; tail: string },
    signal: AbortSignal,
    push: (data: string) => void,
    fail: (message: string) => void,
    waiting: (yes: boolean) => void,
  ) => Promise<void>;
  download: (signal: AbortSignal) => Promise<string>;
}

/** How often a followed log whose container stopped looks whether it runs again. */
const RERUN_POLL_MS = 1000;

// Resolves with the state of the container's next run (a start time that
// differs from `last`), or null once the container is gone or the reading stops.
async function nextRun(path: string, last: string, signal: AbortSignal): Promise<ContainerDetail['state'] | null> {
  for (;;) {
    if (signal.aborted) return null;
    try {
      const d = await get<ContainerDetail>(path, { signal });
      if (d.state.running && d.state.startedAt && d.state.startedAt !== last) return d.state;
    } catch (e) {
      if (signal.aborted || (e instanceof ApiError && e.status === 404)) return null;
    }
    await new Promise<void>((resolve) => {
      const t = setTimeout(resolve, RERUN_POLL_MS);
      signal.addEventListener('abort', () => { clearTimeout(t); resolve(); }, { once: true });
    });
  }
}

/**
 * The Engine's "since" (seconds since the epoch) for the lines of a run that
 * began after the previous run ended: just after its end. The start time
 * itself would lose a first line the process writes before the Engine
 * records that time; the end time keeps every line of the old run out.
 * Without a usable end time (a first run), the start time.
 */
export function sinceOf(state: { startedAt: string; finishedAt?: string }): string | undefined {
  const started = Date.parse(state.startedAt);
  const finished = state.finishedAt ? Date.parse(state.finishedAt) : NaN;
  if (!Number.isNaN(finished) && finished > 0 && (Number.isNaN(started) || finished <= started)) {
    return ((Math.floor(finished) + 1) / 1000).toFixed(3);
  }
  return Number.isNaN(started) ? undefined : (Math.floor(started) / 1000).toFixed(3);
}

const clock = (d: Date) => d.toLocaleTimeString(language(), { hour12: false });

/**
 * A container's log. The last lines come from the text endpoint, which
 * always ends; a followed log attaches again, after a marker line, whenever
 * the container runs again after it stopped (stop and start, restart).
 */
export function containerLogs(id: string): LogSource {
  const path = `containers/${encodeURIComponent(id)}`;
  return {
    key: `container:${id}`,
    name: id,
    download: (signal) => get<string>(`${path}/logs`, { query: { tail: 'all', timestamps: 'true' }, signal }),
    read: async ({ follow, tail }, signal, push, fail, waiting) => {
      if (!follow) {
        const text = await get<string>(`${path}/logs`, { query: { tail, timestamps: 'true' }, signal });
        for (const line of splitLog(text ?? '')) push(JSON.stringify({ line, stream: 'stdout' }));
        return;
      }
      let last = '';
      try {
        last = (await get<ContainerDetail>(path, { signal })).state.startedAt ?? '';
      } catch (e) {
        if (signal.aborted) return;
        if (e instanceof ApiError && e.status === 404) throw e;
      }
      const query: Record<string, string> = { tail, timestamps: 'true' };
      for (;;) {
        let failed = false;
        await stream(`${path}/logs/stream`, {
          query,
          signal,
          onEvent: (name, data) => {
            if (name === 'log') push(data);
            else if (name === 'error') {
              failed = true;
              fail(errorText(data));
            }
          },
        });
        if (signal.aborted || failed) return;
        waiting(true);
        const run = await nextRun(path, last, signal);
        if (!run) return;
        waiting(false);
        last = run.startedAt;
        push(JSON.stringify({ line: `── ${t('logs.startedAgain', { time: clock(new Date(run.startedAt)) })} ──`, stream: 'stdout', marker: true }));
        // Only the new run's lines: everything written since the last run ended.
        query.tail = 'all';
        const since = sinceOf(run);
        if (since) query.since = since;
      }
    },
  };
}

/** The message of an "error" event. */
export function errorText(data: string): string {
  try {
    return JSON.parse(data).message ?? data;
  } catch {
    return data;
  }
}

export function Logs({ id, source, tools, ended }: { id?: string; source?: LogSource; tools?: preact.ComponentChildren; ended?: string }) {
  const src = source ?? containerLogs(id!);
  const ring = useRef(new Ring<LogLine>(MAX_LINES));
  const [version, setVersion] = useState(0);
  const [follow, setFollow] = useState(true);
  const [tail, setTail] = useState('500');
  const [paused, setPaused] = useState(false);
  const [filter, setFilter] = useState('');
  const [which, setWhich] = useState<Which>('both');
  const [stamps, setStamps] = useState(true);
  const [wrap, setWrap] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [downloadError, setDownloadError] = useState('');
  const [phase, setPhase] = useState<Phase>('connecting');
  const [message, setMessage] = useState('');
  const [generation, setGeneration] = useState(0);
  const frame = useRef(0);
  const shownPushed = useRef(0);

  // Redraw at most once a frame (while paused only the count of waiting lines changes).
  const schedule = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      setVersion((v) => v + 1);
    });
  };

  useEffect(() => {
    const ctl = new AbortController();
    const buf = ring.current;
    buf.clear();
    shownPushed.current = 0;
    setVersion((v) => v + 1);
    setPhase('connecting');
    setMessage('');
    let n = 0;
    src.read(
      { follow, tail },
      ctl.signal,
      (data) => {
        const line = toLine(n++, data, src.receivedTimes);
        if (line) buf.push(line);
        schedule();
      },
      (text) => {
        setMessage(text);
        setPhase('failed');
      },
      (yes) => {
        if (ctl.signal.aborted) return;
        setPhase((p) => (p === 'failed' ? p : yes ? 'waiting' : 'streaming'));
        schedule();
      },
    ).then(
      () => {
        if (ctl.signal.aborted) return;
        setPhase((p) => (p === 'failed' ? p : 'ended'));
        schedule();
      },
      (e: Error) => {
        if (ctl.signal.aborted) return;
        setMessage(e instanceof ApiError ? e.message : t('logs.brokeOff', { message: e.message }));
        setPhase('failed');
      },
    );
    setPhase('streaming');
    return () => {
      ctl.abort();
      cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [src.key, follow, tail, generation]);

  const buf = ring.current;
  // While paused the view holds still on a copy; new lines keep arriving in the buffer.
  const frozen = useMemo(() => (paused ? buf.toArray() : null), [paused]);
  const needle = filter.trim().toLowerCase();
  const filtering = needle !== '' || which !== 'both';
  // Lines shown: null means all of the buffer, in order.
  const view = useMemo(() => {
    if (!frozen) shownPushed.current = buf.pushed;
    if (!filtering) return frozen;
    const out: LogLine[] = [];
    const total = frozen ? frozen.length : buf.length;
    for (let i = 0; i < total; i++) {
      const l = frozen ? frozen[i] : buf.at(i)!;
      if (which === 'stdout' && l.err) continue;
      if (which === 'stderr' && !l.err) continue;
      if (needle && !l.text.toLowerCase().includes(needle)) continue;
      out.push(l);
    }
    return out;
  }, [version, needle, which, filtering, frozen]);
  const count = view ? view.length : buf.length;
  const lineAt = (i: number) => (view ? view[i] : buf.at(i));

  // Scrolling: stick to the bottom while the reader is there.
  const box = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 480 });
  const atBottom = useRef(true);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (atBottom.current) el.scrollTop = el.scrollHeight;
    setScroll({ top: el.scrollTop, height: el.clientHeight });
  }, [count, version, wrap]);
  const onScroll = () => {
    const el = box.current!;
    atBottom.current = el.scrollTop + el.clientHeight >= el.scrollHeight - ROW;
    setScroll({ top: el.scrollTop, height: el.clientHeight });
  };
  const first = Math.max(0, Math.floor(scroll.top / ROW) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scroll.top + scroll.height) / ROW) + OVERSCAN);
  const rows = [];
  // Wrapped lines have no fixed height: all of them are laid out in the flow.
  const [from, to] = wrap ? [0, count] : [first, last];
  for (let i = from; i < to; i++) {
    const l = lineAt(i);
    if (!l) continue;
    const [date, time] = stamps ? displayTime(l.ts) : ['', ''];
    rows.push(
      <div key={l.n} class={`log-line ${l.err ? 'log-err' : ''} ${l.marker ? 'log-marker' : ''}`} style={wrap ? undefined : { top: `${i * ROW}px` }}>
        {stamps && (
          <span class="log-ts">
            <span class="log-date">{date}</span>
            {time}
          </span>
        )}
        <span class="log-stream" title={l.err ? t('logs.stderr') : t('logs.stdout')}>
          {l.err ? 'err' : 'out'}
        </span>
        <span class="log-text">{l.text}</span>
      </div>,
    );
  }
  const waiting = paused ? buf.pushed - shownPushed.current : 0;

  // The whole log, from the text endpoint, saved as a file.
  async function download() {
    if (downloading) return;
    setDownloading(true);
    setDownloadError('');
    try {
      const text = await src.download(new AbortController().signal);
      const url = URL.createObjectURL(new Blob([text ?? ''], { type: 'text/plain;charset=utf-8' }));
      const a = document.createElement('a');
      a.href = url;
      a.download = `${src.name.replace(/[^A-Za-z0-9_.-]+/g, '_').slice(0, 80) || 'log'}.log`;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (e) {
      setDownloadError((e as Error).message);
    } finally {
      setDownloading(false);
    }
  }

  return (
    <section class="card logs" aria-label={t('container.tab.logs')}>
      <div class="logs-toolbar">
        <div class="segmented" role="group" aria-label={t('logs.mode')}>
          <button type="button" aria-pressed={follow} onClick={() => { setPaused(false); setFollow(true); }}>
            {t('logs.follow')}
          </button>
          <button type="button" aria-pressed={!follow} onClick={() => { setPaused(false); setFollow(false); }}>
            {t('logs.last')}
          </button>
        </div>
        <label class="inline-field">
          <span>{t('logs.lines')}</span>
          <select value={tail} onChange={(e) => setTail((e.target as HTMLSelectElement).value)}>
            <option value="100">100</option>
            <option value="500">500</option>
            <option value="1000">{number(1000)}</option>
            <option value="5000">{number(5000)}</option>
            <option value="all">{t('logs.all')}</option>
          </select>
        </label>
        <label class="inline-field">
          <span>{t('logs.streams')}</span>
          <select value={which} onChange={(e) => setWhich((e.target as HTMLSelectElement).value as Which)}>
            <option value="both">{t('logs.both')}</option>
            <option value="stdout">{t('logs.stdoutOnly')}</option>
            <option value="stderr">{t('logs.stderrOnly')}</option>
          </select>
        </label>
        <label class="search small-search">
          <span class="sr-only">{t('logs.filter')}</span>
          <input type="search" placeholder={t('logs.filterPlaceholder')} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        </label>
        {tools}
        <label class="check">
          <input type="checkbox" checked={stamps} onChange={(e) => setStamps((e.target as HTMLInputElement).checked)} />
          <span>{t('logs.timestamps')}</span>
        </label>
        <label class="check">
          <input type="checkbox" checked={wrap} onChange={(e) => setWrap((e.target as HTMLInputElement).checked)} />
          <span>{t('logs.wrap')}</span>
        </label>
        <div class="spacer" />
        {follow && phase === 'streaming' && (
          <Button small collapse icon={paused ? 'play' : 'pause'} onClick={() => setPaused(!paused)} aria-pressed={paused}>
            {paused ? t('action.unpause') : t('action.pause')}
          </Button>
        )}
        <Button small collapse icon="download" busy={downloading} onClick={download} title={t('logs.downloadTitle')}>
          {t('logs.download')}
        </Button>
        <Button small collapse icon="refresh" onClick={() => setGeneration((g) => g + 1)} title={t('logs.reloadTitle')}>
          {t('logs.reload')}
        </Button>
      </div>
      <div class="logs-status" role="status">
        {phase === 'connecting' && t('logs.connecting')}
        {phase === 'streaming' && (follow ? (paused ? t('logs.paused', { count: waiting }) : t('logs.following')) : t('logs.reading'))}
        {phase === 'waiting' && t('logs.waiting')}
        {phase === 'ended' && (follow ? (ended ?? t('logs.ended')) : t('logs.end'))}
        {phase === 'failed' && (
          <span class="text-bad">
            <ServerMessage text={message} />
          </span>
        )}
        <span class="muted">
          {' '}
          · {filtering ? t('logs.countOf', { count, total: buf.length }) : t('logs.count', { count })}
        </span>
        {downloadError && (
          <span class="text-bad">
            {' '}
            · {t('logs.downloadFailed')} <ServerMessage text={downloadError} />
          </span>
        )}
      </div>
      {buf.dropped > 0 && (
        <div class="logs-notice" role="note">
          {t('logs.dropped', { max: MAX_LINES, count: buf.dropped })}{' '}
          <button type="button" class="link-button" onClick={download}>
            {t('logs.downloadAll')}
          </button>
        </div>
      )}
      <div class={`log-view ${wrap ? 'log-wrap' : ''}`} ref={box} onScroll={onScroll} tabIndex={0} aria-label={t('logs.linesLabel')}>
        <div class="log-spacer" style={wrap ? undefined : { height: `${count * ROW}px` }}>
          {rows}
        </div>
        {count === 0 && phase !== 'connecting' && (
          <div class="log-empty muted">{filtering && buf.length > 0 ? t('logs.noMatch') : t('logs.none')}</div>
        )}
      </div>
    </section>
  );
}
