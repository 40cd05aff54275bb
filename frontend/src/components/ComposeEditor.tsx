// The files of a compose project: every compose file of the project and its
// .env, one at a time in the YAML editor. The primary compose file is checked
// by the server as it is typed, and its message shows under the line it is
// about; saving (or creating) sends all files at once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n';
import { ApiError, post } from '../lib/api';
import { errorSpot, type ComposeFile, type ValidationResult } from '../lib/compose';
import { lazy } from '../lib/lazy';
import type { EditorError } from './YamlEditor';
import { Alert, Badge, Button } from './ui';

const YamlEditor = lazy(() => import('./YamlEditor').then((m) => m.default), () => t('editor.what'));

const CHECK_DELAY_MS = 500;
const ENV = '.env';

export interface Draft {
  files: ComposeFile[];
  env: string;
  primaryFile: string;
}

/** The primary file of a draft (the one flagged, else the one named primaryFile, else the first). */
export function primaryOf(d: Draft): ComposeFile | undefined {
  return d.files.find((f) => f.primary) ?? d.files.find((f) => f.name === d.primaryFile) ?? d.files[0];
}

const validName = (n: string) => /^[^/\\]+\.(ya?ml)$/i.test(n) && !n.includes('..');

/** The validation message of the server for a text, placed at its line. */
export function placeError(message: string, text: string): EditorError {
  const spot = errorSpot(message, text);
  // The parser's own "line L, column C:" is said by the editor already.
  const short = spot ? message.replace(/^yaml: line \d+(?:, column \d+)?: /, '') : message;
  return { line: spot?.line ?? 0, column: spot?.column, message: short };
}

export function ComposeEditor({
  draft,
  setDraft,
  saveError,
  toolbar,
}: {
  draft: Draft;
  setDraft: (d: Draft) => void;
  /** The server's refusal of the last save, shown at its line when it points at one. */
  saveError?: string;
  toolbar?: preact.ComponentChildren;
}) {
  const primary = primaryOf(draft);
  const [selected, setSelected] = useState(primary?.name ?? ENV);
  const [adding, setAdding] = useState(false);
  const [newName, setNewName] = useState('');
  const [check, setCheck] = useState<{ text: string; result?: ValidationResult; error?: EditorError; busy: boolean }>({ text: '', busy: false });
  const seq = useRef(0);
  const primaryText = primary?.content ?? '';

  // The server checks the primary file a moment after the typing stops.
  useEffect(() => {
    const n = ++seq.current;
    const text = primaryText;
    setCheck((c) => ({ ...c, busy: true }));
    const timer = window.setTimeout(() => {
      post<ValidationResult>('compose/validate', { yaml: text }).then(
        (result) => n === seq.current && setCheck({ text, result, busy: false }),
        (e: Error) => {
          if (n !== seq.current) return;
          if (e instanceof ApiError && e.status === 400) setCheck({ text, error: placeError(e.message, text), busy: false });
          else setCheck({ text, busy: false });
        },
      );
    }, CHECK_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [primaryText]);

  const current = selected === ENV ? undefined : draft.files.find((f) => f.name === selected);
  const isPrimary = current && current === primary;
  const liveError = check.error && check.text === primaryText ? check.error : undefined;
  const saved = saveError && primary ? placeError(saveError, primaryText) : undefined;
  const shownError = isPrimary ? (liveError ?? (saved && saved.line > 0 ? saved : undefined)) : undefined;

  function edit(text: string) {
    if (selected === ENV) return setDraft({ ...draft, env: text });
    setDraft({ ...draft, files: draft.files.map((f) => (f.name === selected ? { ...f, content: text } : f)) });
  }

  function addFile() {
    const name = newName.trim();
    if (!validName(name) || draft.files.some((f) => f.name === name) || name === ENV) return;
    setDraft({ ...draft, files: [...draft.files, { name, content: 'services: {}\n' }] });
    setSelected(name);
    setNewName('');
    setAdding(false);
  }

  const nameProblem = newName.trim() && (!validName(newName.trim()) ? t('editor.badName') : draft.files.some((f) => f.name === newName.trim()) ? t('editor.nameTaken') : undefined);

  return (
    <div class="compose-editor">
      <div class="file-tabs" role="tablist" aria-label={t('editor.files')}>
        {draft.files.map((f) => (
          <button
            key={f.name}
            type="button"
            role="tab"
            aria-selected={selected === f.name}
            class={selected === f.name ? 'active' : undefined}
            onClick={() => setSelected(f.name)}
          >
            <span class="mono">{f.name}</span>
            {f === primary && <Badge tone="info">{t('editor.primary')}</Badge>}
            {f === primary && liveError && <span class="dot-bad" title={t('editor.notValid')} />}
          </button>
        ))}
        <button type="button" role="tab" aria-selected={selected === ENV} class={selected === ENV ? 'active' : undefined} onClick={() => setSelected(ENV)}>
          <span class="mono">.env</span>
        </button>
        {adding ? (
          <span class="add-file">
            <input
              class="mono"
              value={newName}
              placeholder="override.yaml"
              aria-label={t('editor.newName')}
              autoFocus
              onInput={(e) => setNewName((e.target as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  addFile();
                }
                if (e.key === 'Escape') setAdding(false);
              }}
            />
            <Button small onClick={addFile} disabled={!newName.trim() || !!nameProblem}>
              {t('list.add')}
            </Button>
            <Button small variant="ghost" onClick={() => setAdding(false)}>
              {t('common.cancel')}
            </Button>
          </span>
        ) : (
          <Button small variant="ghost" icon="plus" onClick={() => setAdding(true)}>
            {t('editor.addFile')}
          </Button>
        )}
        {toolbar && <span class="spacer" />}
        {toolbar}
      </div>
      {adding && nameProblem && <p class="small text-bad">{nameProblem}</p>}
      <YamlEditor
        key={selected}
        label={selected === ENV ? t('editor.envLabel') : t('editor.fileLabel', { name: selected })}
        value={selected === ENV ? draft.env : (current?.content ?? '')}
        onChange={edit}
        error={shownError}
        plain={selected === ENV}
      />
      <div class="editor-status" role="status" aria-live="polite">
        {selected === ENV ? (
          <span class="muted small">{t('editor.envHint')}</span>
        ) : !isPrimary ? (
          <span class="muted small">{t('editor.secondaryHint')}</span>
        ) : check.busy ? (
          <span class="muted small">{t('editor.checking')}</span>
        ) : liveError ? (
          <span class="small text-bad check-state" data-valid="false">
            {liveError.line > 0 ? `${liveError.column ? t('editor.lineColumn', { line: liveError.line, column: liveError.column }) : t('editor.line', { line: liveError.line })}: ` : ''}
            <span class="server-message">{liveError.message}</span>
          </span>
        ) : check.result ? (
          <span class="small text-ok check-state" data-valid="true">
            {t('editor.valid', { count: check.result.services.length, names: [...check.result.services].sort().join(', ') })}
          </span>
        ) : null}
      </div>
      {saveError && (
        <Alert title={t('editor.notSaved')}>
          <span class="server-message">{saveError}</span>
        </Alert>
      )}
    </div>
  );
}
