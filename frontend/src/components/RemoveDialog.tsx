// Asks before removing something; runs the removal with a busy button, keeps
// the server's refusal inside the dialog, and offers "force" where it exists.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { useSubmit } from '../lib/hooks';
import { t } from '../i18n';
import { toast } from '../lib/toast';
import { ConfirmDialog } from './ui';

export function RemoveDialog({
  title,
  children,
  forceLabel,
  initialForce = false,
  remove,
  done,
  onClose,
  onDone,
}: {
  title: string;
  children?: ComponentChildren;
  /** Shown beside the force checkbox; no checkbox without it. */
  forceLabel?: string;
  initialForce?: boolean;
  remove: (force: boolean) => Promise<unknown>;
  /** The toast after a removal, e.g. "Volume data removed". */
  done: string;
  onClose: () => void;
  onDone: () => void;
}) {
  const [force, setForce] = useState(initialForce);
  const { busy, error, submit } = useSubmit();
  async function run() {
    if (!(await submit(() => remove(force)))) return;
    toast('ok', done);
    onClose();
    onDone();
  }
  return (
    <ConfirmDialog title={title} busy={busy} error={error} confirmLabel={force ? t('remove.force') : t('action.remove')} onClose={onClose} onConfirm={run}>
      {children}
      {forceLabel && (
        <label class="check">
          <input type="checkbox" checked={force} onChange={(e) => setForce((e.target as HTMLInputElement).checked)} />
          <span>{forceLabel}</span>
        </label>
      )}
    </ConfirmDialog>
  );
}
