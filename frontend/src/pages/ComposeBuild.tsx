// Image builds of a compose project: they run on the server in the
// background; this page starts one, follows its output and its final status,
// and can stop it. The last build's id is remembered in this browser, so the
// page finds it again after a reload (the server keeps builds until it
// restarts).
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Alert, Badge, Button, Card } from '../components/ui';
import { t, tx, type Key } from '../i18n';
import { ApiError, post, stream } from '../lib/api';
import type { BuildLine, BuildTask } from '../lib/compose';
import { dateTime } from '../lib/format';
import { errorText } from './Logs';

const KEY = 'berth-keeper.build.';
const MAX_LINES = 2000;
const TONE: Record<string, string> = { running: 'info', succeeded: 'ok', failed: 'bad', canceled: 'warn' };
const STATES: Record<string, Key> = {
  running: 'storage.stepState.running',
  succeeded: 'storage.stepState.succeeded',
  failed: 'storage.stepState.failed',
  canceled: 'build.canceled',
};

function remembered(name: string): string | null {
  try {
    return localStorage.getItem(KEY + name);
  } catch {
    return null;
  }
}

function remember(name: string, id: string | null): void {
  try {
    if (id) localStorage.setItem(KEY + name, id);
    else localStorage.removeItem(KEY + name);
  } catch {
    // storage may be off: the build is then not found again after a reload
  }
}

export function ComposeBuild({ name }: { name: string }) {
  const [taskId, setTaskId] = useState<string | null>(() => remembered(name));
  const [task, setTask] = useState<BuildTask>();
  const [lines, setLines] = useState<BuildLine[]>([]);
  const [error, setError] = useState<string>();
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const box = useRef<HTMLPreElement>(null);
  const enc = encodeURIComponent;

  // Follows the task: a "status" event on every pass, a "line" event per output line.
  useEffect(() => {
    if (!taskId) return;
    const ctl = new AbortController();
    setLines([]);
    setError(undefined);
    let buf: BuildLine[] = [];
    let frame = 0;
    const flush = () => {
      frame = 0;
      setLines(buf.slice());
    };
    stream(`compose/${enc(name)}/build/stream`, {
      query: { taskId },
      signal: ctl.signal,
      onEvent: (ev, data) => {
        if (ev === 'status') setTask(JSON.parse(data));
        else if (ev === 'line') {
          buf.push(JSON.parse(data));
          if (buf.length > MAX_LINES) buf = buf.slice(-MAX_LINES);
          frame ||= requestAnimationFrame(flush);
        } else if (ev === 'error') setError(errorText(data));
      },
    }).then(
      () => {
        cancelAnimationFrame(frame);
        flush();
      },
      (e: Error) => {
        if (ctl.signal.aborted) return;
        if (e instanceof ApiError && e.status === 404) {
          // The server restarted since: its builds are gone.
          remember(name, null);
          setTaskId(null);
          setTask(undefined);
        } else setError(e.message);
      },
    );
    return () => {
      ctl.abort();
      cancelAnimationFrame(frame);
    };
  }, [taskId, name]);

  useLayoutEffect(() => {
    const el = box.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < 80) el.scrollTop = el.scrollHeight;
  }, [lines]);

  async function start() {
    setStarting(true);
    setError(undefined);
    try {
      const t = await post<BuildTask>(`compose/${enc(name)}/build`);
      remember(name, t.id);
      setTask(t);
      setTaskId(t.id);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setStarting(false);
    }
  }

  async function stop() {
    if (!taskId) return;
    setStopping(true);
    try {
      await post(`compose/${enc(name)}/build/stop`, undefined, { query: { taskId } });
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setStopping(false);
    }
  }

  const running = task?.status === 'running';
  return (
    <Card
      title={
        <>
          {t('build.title')} {task && <Badge tone={TONE[task.status] ?? 'muted'}>{STATES[task.status] ? t(STATES[task.status]) : task.status}</Badge>}
        </>
      }
      class="build"
      actions={
        <>
          {running && (
            <Button data-write small icon="stop" variant="danger" busy={stopping} onClick={stop}>
              {t('build.stop')}
            </Button>
          )}
          <Button data-write small variant="primary" icon="hammer" busy={starting} disabled={running} onClick={start}>
            {task ? t('build.again') : t('build.images')}
          </Button>
        </>
      }
    >
      <p class="muted small pad-x">
        {tx('build.about', { command: <code>docker compose build</code> })}
      </p>
      {task && (
        <p class="small pad-x build-times">
          {t('build.started', { time: dateTime(task.startedAt) })}
          {task.finishedAt && <> · {t('build.finished', { time: dateTime(task.finishedAt) })}</>} · {t('logs.count', { count: task.eventCount })}
        </p>
      )}
      {task?.error && (
        <Alert title={task.status === 'canceled' ? t('build.stopped') : t('build.failed')}>
          <span class="server-message">{task.error}</span>
        </Alert>
      )}
      {error && (
        <Alert>
          <span class="server-message">{error}</span>
        </Alert>
      )}
      {lines.length > 0 && (
        <pre class="command-output build-output" ref={box} tabIndex={0} aria-label={t('build.output')}>
          {lines.map((l) => (
            <div key={l.sequence} class={l.stream === 'stderr' ? 'out-err' : undefined}>
              {l.line}
            </div>
          ))}
        </pre>
      )}
      {task && lines.length === 0 && !running && <p class="muted small pad-x">{t('build.nothing')}</p>}
    </Card>
  );
}
