// Start, stop, restart, pause, resume and remove for one container, as used by
// the list and the detail page. Each action shows that it runs and cannot be
// sent twice; removing asks first.
import { useEffect, useRef, useState } from 'preact/hooks';
import { del, post } from '../lib/api';
import { toast } from '../lib/toast';
import { RemoveDialog } from './RemoveDialog';
import { Button } from './ui';

export interface ActionTarget {
  id: string;
  name: string;
  status: string;
}

type Action = 'start' | 'stop' | 'restart' | 'pause' | 'unpause';

const LABELS: Record<Action, string> = {
  start: 'Start',
  stop: 'Stop',
  restart: 'Restart',
  pause: 'Pause',
  unpause: 'Resume',
};
const DONE: Record<Action, string> = {
  start: 'started',
  stop: 'stopped',
  restart: 'restarted',
  pause: 'paused',
  unpause: 'resumed',
};

function available(status: string): Action[] {
  switch (status) {
    case 'running':
      return ['stop', 'restart', 'pause'];
    case 'paused':
      return ['unpause', 'stop'];
    case 'restarting':
      return ['stop'];
    default:
      return ['start'];
  }
}

const ICONS = { start: 'play', stop: 'stop', restart: 'restart', pause: 'pause', unpause: 'play' } as const;

export function ContainerActions({
  c,
  onChanged,
  onRemoved,
  compact,
}: {
  c: ActionTarget;
  onChanged: () => void;
  onRemoved?: () => void;
  compact?: boolean;
}) {
  const [running, setRunning] = useState<Action | null>(null);
  const [confirm, setConfirm] = useState(false);
  // After an action the row's buttons change; keep the keyboard focus in the row.
  const box = useRef<HTMLDivElement>(null);
  const refocus = useRef(false);
  useEffect(() => {
    if (!refocus.current) return;
    refocus.current = false;
    const active = document.activeElement;
    if (!active || active === document.body || !active.isConnected) box.current?.querySelector<HTMLButtonElement>('button:not([disabled])')?.focus();
  }, [c.status]);
  const label = c.name || c.id.slice(0, 12);
  const live = c.status === 'running' || c.status === 'paused' || c.status === 'restarting';

  async function act(a: Action) {
    if (running) return;
    refocus.current = !!box.current?.contains(document.activeElement);
    setRunning(a);
    try {
      await post(`containers/${encodeURIComponent(c.id)}/${a}`);
      toast('ok', `${label} ${DONE[a]}`);
    } catch (e) {
      toast('error', `${LABELS[a]} ${label}: ${(e as Error).message}`);
    } finally {
      setRunning(null);
      onChanged();
    }
  }

  return (
    <div class="row-actions" data-write ref={box}>
      {available(c.status).map((a) => (
        <Button
          key={a}
          small
          iconOnly={compact}
          collapse
          icon={ICONS[a]}
          busy={running === a}
          disabled={running !== null}
          onClick={() => act(a)}
          title={`${LABELS[a]} ${label}`}
          aria-label={`${LABELS[a]} ${label}`}
        >
          {LABELS[a]}
        </Button>
      ))}
      <Button
        small
        iconOnly={compact}
        collapse
        icon="trash"
        variant="danger"
        disabled={running !== null}
        title={`Remove ${label}`}
        aria-label={`Remove ${label}`}
        onClick={() => setConfirm(true)}
      >
        Remove
      </Button>
      {confirm && (
        <RemoveDialog
          title={`Remove container ${label}?`}
          forceLabel="Force: stop it first if it is running"
          initialForce={live}
          remove={(force) => del(`containers/${encodeURIComponent(c.id)}`, { query: { force: force ? 'true' : undefined } })}
          done={`${label} removed`}
          onClose={() => setConfirm(false)}
          onDone={onRemoved ?? onChanged}
        >
          <p>
            The container and its writable layer are deleted. Named volumes it uses are kept.
            {live && ' It is running now.'}
          </p>
        </RemoveDialog>
      )}
    </div>
  );
}
