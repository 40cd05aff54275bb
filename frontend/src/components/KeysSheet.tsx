// The page's keyboard keys: "/" puts the cursor in the list's filter, "?"
// opens the sheet that lists every key (the list keys themselves are
// ListTable's).
import { useEffect, useState } from 'preact/hooks';
import { t, type Key } from '../i18n';
import { Modal } from './ui';

const KEYS: [string[], Key][] = [
  [['/'], 'keys.filter'],
  [['j', 'k'], 'keys.next'],
  [['Enter'], 'keys.open'],
  [['x'], 'keys.select'],
  [['Esc'], 'keys.escape'],
  [['?'], 'keys.help'],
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
    <Modal title={t('keys.title')} open={open} onClose={() => setOpen(false)}>
      <dl class="kv keys-sheet">
        {KEYS.map(([keys, what]) => (
          <div key={what} class="kv-row">
            <dt>
              {keys.map((k) => (
                <kbd key={k}>{k}</kbd>
              ))}
            </dt>
            <dd>{t(what)}</dd>
          </div>
        ))}
      </dl>
      <p class="muted small">{t('keys.where')}</p>
    </Modal>
  );
}
