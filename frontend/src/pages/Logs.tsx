// A container's log: the last lines, or followed live, in a bounded buffer
// drawn as a virtual list so that a chatty container neither grows the tab
// nor slows it down.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Button } from '../components/ui';
import { ApiError, stream } from '../lib/api';
import { Ring } from '../lib/ring';

/** Lines the page keeps; older ones are dropped. */
export const MAX_LINES = 10000;
const ROW = 20;
const OVERSCAN = 20;

interface LogLine {
  n: number;
  ts: string;
  text: string;
  err: boolean;
}

// The Engine's own time stamp in front of a line (asked for with timestamps=true).
const STAMP = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d) /;

function toLine(n: number, data: string): LogLine | null {
  let ev: { line?: string; stream?: string; timestamp?: string };
  try {
    ev = JSON.parse(data);
  } catch {
    return null;
  }
  let text = ev.line ?? '';
  let ts = ev.timestamp ?? '';
  const m = STAMP.exec(text);
  if (m) {
    ts = `${m[1]}${(m[2] ?? '').slice(0, 4)}${m[3]}`;
    text = text.slice(m[0].length);
  }
  return { n, ts, text, err: ev.stream === 'stderr' };
}

/** Local date and time of a line, as [date, time]. */
function displayTime(ts: string): [string, string] {
  if (!ts) return ['', ''];
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return ['', ts];
  const pad = (x: number, w = 2) => String(x).padStart(w, '0');
  return [
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} `,
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`,
  ];
}

type Phase = 'connecting' | 'streaming' | 'ended' | 'failed';
type Which = 'both' | 'stdout' | 'stderr';

/**
 * Where log lines come from: `read` delivers each line as the JSON text of
 * {line, stream, timestamp} to `push` and resolves when the log ends; an
 * "error" it reports goes to `fail`.
 */
export interface LogSource {
  key: string;
  read: (opts: { follow: boolean; tail: string }, signal: AbortSignal, push: (data: string) => void, fail: (message: string) => void) => Promise<void>;
}

/** A container's log stream. */
export function containerLogs(id: string): LogSource {
  return {
    key: `container:${id}`,
    read: ({ follow, tail }, signal, push, fail) => {
      const query: Record<string, string> = { tail, timestamps: 'true' };
      // Without following, read up to now and let the server end the stream.
      if (!follow) query.until = String(Math.floor(Date.now() / 1000) + 1);
      return stream(`containers/${encodeURIComponent(id)}/logs/stream`, {
        query,
        signal,
        onEvent: (name, data) => {
          if (name === 'log') push(data);
          else if (name === 'error') fail(errorText(data));
        },
      });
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

export function Logs({ id, source, tools, ended = 'The log stream ended (the container stopped).' }: { id?: string; source?: LogSource; tools?: preact.ComponentChildren; ended?: string }) {
  const src = source ?? containerLogs(id!);
  const ring = useRef(new Ring<LogLine>(MAX_LINES));
  const [version, setVersion] = useState(0);
  const [follow, setFollow] = useState(true);
  const [tail, setTail] = useState('500');
  const [paused, setPaused] = useState(false);
  const [filter, setFilter] = useState('');
  const [which, setWhich] = useState<Which>('both');
  const [stamps, setStamps] = useState(true);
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
        const line = toLine(n++, data);
        if (line) buf.push(line);
        schedule();
      },
      (text) => {
        setMessage(text);
        setPhase('failed');
      },
    ).then(
      () => {
        if (ctl.signal.aborted) return;
        setPhase((p) => (p === 'failed' ? p : 'ended'));
        schedule();
      },
      (e: Error) => {
        if (ctl.signal.aborted) return;
        setMessage(e instanceof ApiError ? e.message : `The log stream broke off: ${e.message}`);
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
  }, [count, version]);
  const onScroll = () => {
    const el = box.current!;
    atBottom.current = el.scrollTop + el.clientHeight >= el.scrollHeight - ROW;
    setScroll({ top: el.scrollTop, height: el.clientHeight });
  };
  const first = Math.max(0, Math.floor(scroll.top / ROW) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scroll.top + scroll.height) / ROW) + OVERSCAN);
  const rows = [];
  for (let i = first; i < last; i++) {
    const l = lineAt(i);
    if (!l) continue;
    const [date, time] = stamps ? displayTime(l.ts) : ['', ''];
    rows.push(
      <div key={l.n} class={`log-line ${l.err ? 'log-err' : ''}`} style={{ top: `${i * ROW}px` }}>
        {stamps && (
          <span class="log-ts">
            <span class="log-date">{date}</span>
            {time}
          </span>
        )}
        <span class="log-stream" title={l.err ? 'standard error' : 'standard output'}>
          {l.err ? 'err' : 'out'}
        </span>
        <span class="log-text">{l.text}</span>
      </div>,
    );
  }
  const waiting = paused ? buf.pushed - shownPushed.current : 0;

  return (
    <section class="card logs" aria-label="Logs">
      <div class="logs-toolbar">
        <div class="segmented" role="group" aria-label="Log mode">
          <button type="button" aria-pressed={follow} onClick={() => { setPaused(false); setFollow(true); }}>
            Follow live
          </button>
          <button type="button" aria-pressed={!follow} onClick={() => { setPaused(false); setFollow(false); }}>
            Last lines
          </button>
        </div>
        <label class="inline-field">
          <span>Lines</span>
          <select value={tail} onChange={(e) => setTail((e.target as HTMLSelectElement).value)}>
            <option value="100">100</option>
            <option value="500">500</option>
            <option value="1000">1,000</option>
            <option value="5000">5,000</option>
            <option value="all">all</option>
          </select>
        </label>
        <label class="inline-field">
          <span>Streams</span>
          <select value={which} onChange={(e) => setWhich((e.target as HTMLSelectElement).value as Which)}>
            <option value="both">stdout and stderr</option>
            <option value="stdout">stdout only</option>
            <option value="stderr">stderr only</option>
          </select>
        </label>
        <label class="search small-search">
          <span class="sr-only">Filter log lines</span>
          <input type="search" placeholder="Filter lines" value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        </label>
        {tools}
        <label class="check">
          <input type="checkbox" checked={stamps} onChange={(e) => setStamps((e.target as HTMLInputElement).checked)} />
          <span>Timestamps</span>
        </label>
        <div class="spacer" />
        {follow && phase === 'streaming' && (
          <Button small collapse icon={paused ? 'play' : 'pause'} onClick={() => setPaused(!paused)} aria-pressed={paused}>
            {paused ? 'Resume' : 'Pause'}
          </Button>
        )}
        <Button small collapse icon="refresh" onClick={() => setGeneration((g) => g + 1)} title="Read the log again">
          Reload
        </Button>
      </div>
      <div class="logs-status" role="status">
        {phase === 'connecting' && 'Connecting…'}
        {phase === 'streaming' && (follow ? (paused ? `Paused · ${waiting.toLocaleString()} new lines waiting` : 'Following live') : 'Reading…')}
        {phase === 'ended' && (follow ? ended : 'End of log.')}
        {phase === 'failed' && <span class="server-message text-bad">{message}</span>}
        <span class="muted">
          {' '}
          · {count.toLocaleString()} {filtering ? `of ${buf.length.toLocaleString()} ` : ''}lines
          {buf.dropped > 0 && ` · ${buf.dropped.toLocaleString()} older lines dropped (keeps ${MAX_LINES.toLocaleString()})`}
        </span>
      </div>
      <div class="log-view" ref={box} onScroll={onScroll} tabIndex={0} aria-label="Log lines">
        <div class="log-spacer" style={{ height: `${count * ROW}px` }}>
          {rows}
        </div>
        {count === 0 && phase !== 'connecting' && (
          <div class="log-empty muted">{filtering && buf.length > 0 ? 'No line matches the filter.' : 'No log lines yet.'}</div>
        )}
      </div>
    </section>
  );
}
