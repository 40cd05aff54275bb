// Start, stop, restart, pause, resume and remove for one container, as used by
// the list and the detail page. Each action shows that it runs and cannot be
// sent twice; removing asks first.
import { useEffect, useRef, useState } from 'preact/hooks';
import { t, type Key } from '../i18n';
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

const LABELS: Record<Action, Key> = {
  start: 'action.start',
  stop: 'action.stop',
  restart: 'action.restart',
  pause: 'action.pause',
  unpause: 'action.unpause',
};
const DONE: Record<Action, Key> = {
  start: 'action.started',
  stop: 'action.stopped',
  restart: 'action.restarted',
  pause: 'action.paused',
  unpause: 'action.resumed',
};
// "Start web" and the like: the action's label and the container's name.
const named = (a: Action, name: string) => t('action.named', { action: t(LABELS[a]), name });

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
      toast('ok', t(DONE[a], { name: label }));
    } catch (e) {
      toast('error', `${named(a, label)}: ${(e as Error).message}`);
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
          title={named(a, label)}
          aria-label={named(a, label)}
        >
          {t(LABELS[a])}
        </Button>
      ))}
      <Button
        small
        iconOnly={compact}
        collapse
        icon="trash"
        variant="danger"
        disabled={running !== null}
        title={t('action.removeNamed', { name: label })}
        aria-label={t('action.removeNamed', { name: label })}
        onClick={() => setConfirm(true)}
      >
        {t('action.remove')}
      </Button>
      {confirm && (
        <RemoveDialog
          title={t('container.removeTitle', { name: label })}
          forceLabel={t('container.removeForce')}
          initialForce={live}
          remove={(force) => del(`containers/${encodeURIComponent(c.id)}`, { query: { force: force ? 'true' : undefined } })}
          done={t('common.removed', { name: label })}
          onClose={() => setConfirm(false)}
          onDone={onRemoved ?? onChanged}
        >
          <p>
            {t('container.removeText')}
            {live && ` ${t('container.removeRunning')}`}
          </p>
        </RemoveDialog>
      )}
    </div>
  );
}
