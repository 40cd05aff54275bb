// The page's keyboard keys: "/" puts the cursor in the list's filter, "?"
// opens the sheet that lists every key (the list keys themselves are
// ListTable's).
import { useEffect, useState } from 'preact/hooks';
import { Modal } from './ui';

const KEYS: [string[], string][] = [
  [['/'], 'Filter the list'],
  [['j', 'k'], 'Next or previous row'],
  [['Enter'], 'Open the row'],
  [['x'], 'Select or unselect the row'],
  [['Esc'], 'Leave the filter, close a dialog'],
  [['?'], 'This list of keys'],
];

const typing = (t: EventTarget | null) => t instanceof HTMLElement && !!t.closest('input, textarea, select, [contenteditable], .xterm, .cm-editor');

export function KeysSheet() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
      if (e.key === 'Escape' && e.target instanceof HTMLInputElement && e.target.type === 'search') {
        e.target.blur();
        return;
      }
      if (typing(e.target) || document.querySelector('dialog[open]')) return;
      if (e.key === '/') {
        const filter = document.querySelector<HTMLInputElement>('main input[type="search"]');
        if (!filter) return;
        e.preventDefault();
        filter.focus();
        filter.select();
      } else if (e.key === '?') {
        e.preventDefault();
        setOpen(true);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
  return (
    <Modal title="Keyboard keys" open={open} onClose={() => setOpen(false)}>
      <dl class="kv keys-sheet">
        {KEYS.map(([keys, what]) => (
          <div key={what} class="kv-row">
            <dt>
              {keys.map((k) => (
                <kbd key={k}>{k}</kbd>
              ))}
            </dt>
            <dd>{what}</dd>
          </div>
        ))}
      </dl>
      <p class="muted small">The list keys work on the lists of containers, images, networks, volumes and compose projects.</p>
    </Modal>
  );
}
