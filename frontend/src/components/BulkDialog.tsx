// One confirmation for an action on many containers: what each one will get
// (or why it is skipped), then the progress of each, with failures kept in
// view until the dialog is closed.
import { useState } from 'preact/hooks';
import { api } from '../lib/api';
import { bulkCounts, bulkPlan, runBulk, type BulkAction, type BulkStep, type BulkTarget } from '../lib/bulk';
import { t, type Key } from '../i18n';
import { toast } from '../lib/toast';
import { Badge, Button, Modal, ServerMessage } from './ui';

const TONE: Record<BulkStep['state'], string> = { pending: 'muted', running: 'info', done: 'ok', failed: 'bad', skipped: 'muted' };
const STATE_TEXT: Record<BulkStep['state'], Key> = {
  pending: 'bulk.pending',
  running: 'bulk.running',
  done: 'bulk.done',
  failed: 'bulk.failed',
  skipped: 'bulk.skipped',
};
// What the plan does with each container (lib/bulk.ts names it in English).
const WHAT: Record<string, Key> = {
  'already running': 'bulk.alreadyRunning',
  'paused: resume it instead': 'bulk.resumeInstead',
  start: 'bulk.start',
  stop: 'bulk.stop',
  'not running': 'bulk.notRunning',
  restart: 'bulk.restart',
  'start (restart of a stopped container)': 'bulk.restartStopped',
  'stop and remove (forced)': 'bulk.forceRemove',
  remove: 'bulk.remove',
};
// "Start 3 containers" and the like.
const titled = (action: BulkAction, n: number) => t(`bulk.title.${action}`, { count: n });

export function BulkDialog({
  action,
  targets,
  onClose,
  onFinished,
}: {
  action: BulkAction;
  targets: BulkTarget[];
  onClose: () => void;
  /** After the run: the ids that failed (they stay selected). */
  onFinished: (failed: string[]) => void;
}) {
  const [steps, setSteps] = useState<BulkStep[]>(() => bulkPlan(action, targets));
  const [phase, setPhase] = useState<'confirm' | 'running' | 'finished'>('confirm');
  const c = bulkCounts(steps);
  const todo = steps.filter((s) => s.request).length;

  async function run() {
    setPhase('running');
    const final = await runBulk(steps, (r) => api(r.method, r.path, { query: r.query }), setSteps);
    setPhase('finished');
    const n = bulkCounts(final);
    if (n.failed === 0) toast('ok', t('bulk.toast', { action: t(`action.${action}`), count: n.done }));
    onFinished(final.filter((s) => s.state === 'failed').map((s) => s.target.id));
  }

  return (
    <Modal title={t('bulk.question', { what: titled(action, steps.length) })} open wide onClose={() => phase !== 'running' && onClose()}>
      <div class="modal-content bulk">
        {phase === 'confirm' ? (
          <p>
            {todo === 0
              ? t('bulk.nothing')
              : c.skipped
                ? t('bulk.planSkipped', { what: titled(action, todo), skipped: c.skipped })
                : t('bulk.plan', { what: titled(action, todo) })}
            {action === 'remove' && todo > 0 && ` ${t('bulk.removeNote')}`}
          </p>
        ) : (
          <p role="status" class="bulk-summary">
            {phase === 'running' ? t('bulk.working') : t('bulk.finished')}{' '}
            {t('bulk.nDone', { count: c.done })}
            {c.failed > 0 && <>, <strong class="text-bad">{t('bulk.nFailed', { count: c.failed })}</strong></>}
            {c.skipped > 0 && `, ${t('bulk.nSkipped', { count: c.skipped })}`}
            {phase === 'running' && `, ${t('bulk.toGo', { count: c.pending + c.running })}`}.
          </p>
        )}
        <ol class="bulk-list" aria-label={t('route.containers')}>
          {steps.map((s) => (
            <li key={s.target.id} class={`bulk-item bulk-${s.state}`} data-state={s.state} data-name={s.target.name}>
              <span class="bulk-name mono">{s.target.name}</span>
              <span class="bulk-what">{WHAT[s.what] ? t(WHAT[s.what]) : s.what}</span>
              <Badge tone={TONE[s.state]}>{t(STATE_TEXT[s.state])}</Badge>
              {s.error && (
                <div class="bulk-error text-bad small">
                  <ServerMessage text={s.error} />
                </div>
              )}
            </li>
          ))}
        </ol>
      </div>
      <div class="modal-foot">
        {phase === 'confirm' ? (
          <>
            <Button onClick={onClose} autoFocus>
              {t('common.cancel')}
            </Button>
            <Button variant={action === 'remove' ? 'danger' : 'primary'} disabled={todo === 0} onClick={run}>
              {titled(action, todo)}
            </Button>
          </>
        ) : (
          <Button variant="primary" busy={phase === 'running'} onClick={onClose} autoFocus={phase === 'finished'}>
            {phase === 'running' ? t('bulk.workingButton') : t('common.done')}
          </Button>
        )}
      </div>
    </Modal>
  );
}
