// The output of a background compose command as it arrives: the command, its
// state (running, done, failed, stopped), the failure's text, and the lines
// in a log panel that follows the newest line while the reader is at the
// bottom. Standard error lines are shown muted (compose reports progress
// there).
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { failureText, type TaskLine, type TaskStatus } from '../lib/task';
import { t, type Key } from '../i18n';
import { Badge, Button, Mono } from './ui';

const STATE: Record<string, { tone: string; label: Key }> = {
  running: { tone: 'info', label: 'state.running' },
  succeeded: { tone: 'ok', label: 'bulk.done' },
  failed: { tone: 'bad', label: 'bulk.failed' },
  canceled: { tone: 'warn', label: 'project.stopped' },
};

const SMALL_SPINNER = { width: '9px', height: '9px', borderWidth: '1.5px', marginRight: '6px' };

/** The lines of a task, following the newest one while the reader is at the bottom. */
export function TaskLines({ lines, label = t('project.output') }: { lines: TaskLine[]; label?: string }) {
  const box = useRef<HTMLPreElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < 80) el.scrollTop = el.scrollHeight;
  }, [lines]);
  return (
    <pre class="command-output build-output" ref={box} tabIndex={0} aria-label={label}>
      {lines.map((l) => (
        <div key={l.sequence} class={l.stream === 'stderr' ? 'out-err' : undefined}>
          {l.line}
        </div>
      ))}
    </pre>
  );
}

export interface TaskOutputProps {
  /** The command as the user knows it, e.g. "docker compose up -d". */
  command: string;
  /** What runs, set as data-action. */
  action: string;
  task?: TaskStatus;
  lines: TaskLine[];
  /** The request or the stream failed (the task itself may have run). */
  error?: string;
  /** Shown while the task runs. */
  onStop?: () => void;
  stopping?: boolean;
  /** Shown once the task has ended. */
  onClose?: () => void;
  children?: ComponentChildren;
}

export function TaskOutput({ command, action, task, lines, error, onStop, stopping, onClose, children }: TaskOutputProps) {
  const status = task?.status ?? (error ? 'failed' : 'running');
  const known = STATE[status];
  const state = known ? { tone: known.tone, label: t(known.label) } : { tone: 'muted', label: status };
  const running = status === 'running';
  const bad = status === 'failed' || !!error;
  const failure = failureText(task?.error, lines) || error;
  return (
    <section class={`card output task-output ${bad ? 'output-bad' : ''}`} aria-label={t('project.output')} aria-busy={running ? 'true' : undefined} data-action={action} data-status={status}>
      <div class="card-head">
        <h2>
          <Mono>{command}</Mono>{' '}
          <Badge tone={state.tone}>
            {running && <span class="spinner" aria-hidden="true" style={SMALL_SPINNER} />}
            {state.label}
          </Badge>
        </h2>
        <div class="card-actions">
          {running && onStop && task && (
            <Button data-write small icon="stop" variant="danger" busy={stopping} onClick={onStop} title={t('task.stopTitle')}>
              {t('action.stop')}
            </Button>
          )}
          {!running && onClose && (
            <Button small iconOnly variant="ghost" icon="x" onClick={onClose} title={t('project.closeOutput')}>
              {t('project.closeOutput')}
            </Button>
          )}
        </div>
      </div>
      {failure && (
        <p class="text-bad server-message pad-x" role="alert">
          {status === 'canceled' ? t('task.stoppedWith', { message: failure }) : failure}
        </p>
      )}
      {children}
      {lines.length > 0 ? (
        <TaskLines lines={lines} />
      ) : (
        <p class="muted small pad-x">{running ? t('task.waiting') : t('project.noOutput')}</p>
      )}
    </section>
  );
}
