// Image builds of a compose project: they run on the server in the
// background; this page starts one, follows its output and its final status,
// and can stop it. The last build's id is remembered in this browser, so the
// page finds it again after a reload (the server keeps builds until it
// restarts).
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Alert, Badge, Button, Card } from '../components/ui';
import { t, tx, type Key } from '../i18n';
import { post } from '../lib/api';
import type { BuildTask } from '../lib/compose';
import { dateTime } from '../lib/format';
import { failureText, useTaskStream } from '../lib/task';

const KEY = 'berth-keeper.build.';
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
  const [started, setStarted] = useState<BuildTask>();
  const [error, setError] = useState<string>();
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const box = useRef<HTMLPreElement>(null);
  const enc = encodeURIComponent;
  const view = useTaskStream(taskId ? { path: `compose/${enc(name)}/build/stream`, taskId } : null);
  // The start's answer stands for the task until its stream tells more.
  const task: BuildTask | undefined = view.task ?? (started?.id === taskId ? started : undefined);
  const lines = view.lines;

  useEffect(() => {
    if (!view.gone) return;
    // The server restarted since: its builds are gone.
    remember(name, null);
    setTaskId(null);
  }, [view.gone, name]);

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
      setStarted(t);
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
  const shownError = error ?? (view.gone ? undefined : view.error);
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
          <span class="server-message">{failureText(task.error, lines)}</span>
        </Alert>
      )}
      {shownError && (
        <Alert>
          <span class="server-message">{shownError}</span>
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
