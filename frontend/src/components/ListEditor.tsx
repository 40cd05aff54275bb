// An ordered list of short texts (registry mirrors, insecure registries):
// each entry with remove and move-up buttons, and a field to add one.
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { Button } from './ui';

export function ListEditor({
  label,
  values,
  onChange,
  placeholder,
  check,
  disabled,
  empty,
}: {
  label: string;
  values: string[];
  onChange: (v: string[]) => void;
  placeholder: string;
  /** An error text for an entry that cannot be added, or undefined. */
  check?: (v: string) => string | undefined;
  disabled?: boolean;
  empty: string;
}) {
  const [text, setText] = useState('');
  const [error, setError] = useState<string>();
  function add() {
    const v = text.trim();
    if (!v) return;
    if (values.includes(v)) return setError(t('list.already', { value: v }));
    const problem = check?.(v);
    if (problem) return setError(problem);
    onChange([...values, v]);
    setText('');
    setError(undefined);
  }
  const move = (i: number) => {
    const next = values.slice();
    [next[i - 1], next[i]] = [next[i], next[i - 1]];
    onChange(next);
  };
  return (
    <div class="list-editor">
      {values.length === 0 ? (
        <p class="muted small list-empty">{empty}</p>
      ) : (
        <ol class="list-entries" aria-label={label}>
          {values.map((v, i) => (
            <li key={v}>
              <span class="mono break">{v}</span>
              {i > 0 && (
                <Button small iconOnly variant="ghost" icon="back" class="up-btn" disabled={disabled} onClick={() => move(i)} title={t('list.up', { value: v })}>
                  {t('list.up', { value: v })}
                </Button>
              )}
              <Button small iconOnly variant="ghost" icon="x" disabled={disabled} onClick={() => onChange(values.filter((x) => x !== v))} title={t('action.removeNamed', { name: v })}>
                {t('action.removeNamed', { name: v })}
              </Button>
            </li>
          ))}
        </ol>
      )}
      <div class="list-add">
        <label class="field grow">
          <span class="sr-only">{t('list.addTo', { list: label })}</span>
          <input
            class="mono"
            value={text}
            placeholder={placeholder}
            disabled={disabled}
            aria-label={t('list.addTo', { list: label })}
            onInput={(e) => {
              setText((e.target as HTMLInputElement).value);
              setError(undefined);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                add();
              }
            }}
          />
        </label>
        <Button icon="plus" disabled={disabled || !text.trim()} onClick={add}>
          {t('list.add')}
        </Button>
      </div>
      {error && <p class="small text-bad">{error}</p>}
    </div>
  );
}
