// Following a background compose task (an image build or an action such as
// up, down or pull) over its event stream: a "status" event with the task's
// state on every pass of the server, a "line" event per output line, until
// the task has finished (in either order: an action's stream sends a pass's
// lines before its state, a build's after). The newest MAX_TASK_LINES lines
// are kept, as on the server.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, stream } from './api';
import type { BuildLine, BuildTask } from './compose';

export const MAX_TASK_LINES = 2000;

/** The text of an "error" event ({"message": ...}). */
function eventMessage(data: string): string {
  try {
    return JSON.parse(data).message ?? data;
  } catch {
    return data;
  }
}

/** A task's state; actions also name what they run. */
export interface TaskStatus extends BuildTask {
  action?: string;
}
export type TaskLine = BuildLine;

/**
 * What to say of a failure: an exit status alone says little, so the tool's
 * last complaint on standard error goes before it.
 */
export function failureText(error: string | undefined, lines: TaskLine[]): string | undefined {
  if (!error || !/^exit status \d+$/.test(error)) return error;
  for (let i = lines.length - 1; i >= 0; i--) {
    const l = lines[i];
    if (l.stream === 'stderr' && l.line.trim()) return `${l.line.trim()} (${error})`;
  }
  return error;
}

export interface TaskSource {
  /** The stream's API path, e.g. compose/web/actions/stream. */
  path: string;
  /** The task to follow; absent: the newest one the path knows. */
  taskId?: string;
  /** Only a task that still runs is wanted: a finished one is dropped unseen. */
  onlyRunning?: boolean;
}

export interface TaskView {
  task?: TaskStatus;
  lines: TaskLine[];
  /** Why the stream could not be followed. */
  error?: string;
  /** The server does not know the task (it restarted since it ran). */
  gone?: boolean;
}

/**
 * Follows the task of `source` while it is set; `onFinished` is called once
 * with the final state when the task ends while it is followed (not when the
 * stream opens on a task that had already finished).
 */
export function useTaskStream(source: TaskSource | null, onFinished?: (t: TaskStatus) => void): TaskView {
  const [view, setView] = useState<TaskView>({ lines: [] });
  const finished = useRef(onFinished);
  finished.current = onFinished;
  const key = source ? `${source.path}\n${source.taskId ?? ''}\n${source.onlyRunning ? 1 : 0}` : '';

  useEffect(() => {
    setView({ lines: [] });
    if (!source) return;
    const ctl = new AbortController();
    let task: TaskStatus | undefined;
    let lines: TaskLine[] = [];
    let frame = 0;
    let sawRunning = false;
    let told = false;
    const flush = () => {
      frame = 0;
      setView((v) => ({ ...v, task, lines: lines.slice() }));
    };
    stream(source.path, {
      query: { taskId: source.taskId },
      signal: ctl.signal,
      onEvent: (ev, data) => {
        if (ev === 'status') {
          const t: TaskStatus = JSON.parse(data);
          if (!task && source.onlyRunning && t.status !== 'running') {
            cancelAnimationFrame(frame);
            frame = 0;
            lines = [];
            ctl.abort();
            return;
          }
          task = t;
          if (t.status === 'running') sawRunning = true;
          else if (sawRunning && !told) {
            told = true;
            queueMicrotask(() => finished.current?.(t));
          }
          frame ||= requestAnimationFrame(flush);
        } else if (ev === 'line') {
          lines.push(JSON.parse(data));
          if (lines.length > MAX_TASK_LINES) lines = lines.slice(-MAX_TASK_LINES);
          frame ||= requestAnimationFrame(flush);
        } else if (ev === 'error') {
          setView((v) => ({ ...v, error: eventMessage(data) }));
        }
      },
    }).then(
      () => {
        cancelAnimationFrame(frame);
        if (task) flush();
      },
      (e: Error) => {
        cancelAnimationFrame(frame);
        if (ctl.signal.aborted) return;
        // Nothing to follow (no such task, or the server restarted since): no error to show when only a running one was wanted.
        const gone = e instanceof ApiError && e.status === 404;
        if (gone && source.onlyRunning) return;
        setView((v) => ({ ...v, task, lines: lines.slice(), error: e.message, gone }));
      },
    );
    return () => {
      ctl.abort();
      cancelAnimationFrame(frame);
    };
  }, [key]);

  return view;
}
