// One confirmation for an action on many containers: what each one will get
// (or why it is skipped), then the progress of each, with failures kept in
// view until the dialog is closed.
import { useState } from 'preact/hooks';
import { api } from '../lib/api';
import { bulkCounts, bulkPlan, runBulk, type BulkAction, type BulkStep, type BulkTarget } from '../lib/bulk';
import { count } from '../lib/format';
import { toast } from '../lib/toast';
import { Badge, Button, Modal, ServerMessage } from './ui';

const TITLE: Record<BulkAction, string> = { start: 'Start', stop: 'Stop', restart: 'Restart', remove: 'Remove' };
const TONE: Record<BulkStep['state'], string> = { pending: 'muted', running: 'info', done: 'ok', failed: 'bad', skipped: 'muted' };
const STATE_TEXT: Record<BulkStep['state'], string> = { pending: 'waiting', running: 'working…', done: 'done', failed: 'failed', skipped: 'skipped' };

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
    if (n.failed === 0) toast('ok', `${TITLE[action]}: ${count(n.done, 'container')} done`);
    onFinished(final.filter((s) => s.state === 'failed').map((s) => s.target.id));
  }

  return (
    <Modal title={`${TITLE[action]} ${count(steps.length, 'container')}?`} open wide onClose={() => phase !== 'running' && onClose()}>
      <div class="modal-content bulk">
        {phase === 'confirm' ? (
          <p>
            {todo === 0
              ? `Nothing to do: each of them is skipped.`
              : `${TITLE[action]} ${count(todo, 'container')}${c.skipped ? `; ${c.skipped} skipped` : ''}.`}
            {action === 'remove' && todo > 0 && ' Their writable layers are deleted; named volumes are kept. This cannot be undone.'}
          </p>
        ) : (
          <p role="status" class="bulk-summary">
            {phase === 'running' ? 'Working: ' : 'Finished: '}
            {c.done} done{c.failed > 0 && <>, <strong class="text-bad">{c.failed} failed</strong></>}
            {c.skipped > 0 && `, ${c.skipped} skipped`}
            {phase === 'running' && `, ${c.pending + c.running} to go`}.
          </p>
        )}
        <ol class="bulk-list" aria-label="Containers">
          {steps.map((s) => (
            <li key={s.target.id} class={`bulk-item bulk-${s.state}`} data-state={s.state} data-name={s.target.name}>
              <span class="bulk-name mono">{s.target.name}</span>
              <span class="bulk-what">{s.what}</span>
              <Badge tone={TONE[s.state]}>{STATE_TEXT[s.state]}</Badge>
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
              Cancel
            </Button>
            <Button variant={action === 'remove' ? 'danger' : 'primary'} disabled={todo === 0} onClick={run}>
              {`${TITLE[action]} ${count(todo, 'container')}`}
            </Button>
          </>
        ) : (
          <Button variant="primary" busy={phase === 'running'} onClick={onClose} autoFocus={phase === 'finished'}>
            {phase === 'running' ? 'Working…' : 'Done'}
          </Button>
        )}
      </div>
    </Modal>
  );
}
