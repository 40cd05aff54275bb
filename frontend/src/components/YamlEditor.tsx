// A YAML editor (CodeMirror 6 with its YAML mode) that shows a validation
// message under the line it points at. Only the compose editor loads this
// module, so CodeMirror is a chunk of its own.
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { yaml } from '@codemirror/lang-yaml';
import { bracketMatching, HighlightStyle, indentOnInput, syntaxHighlighting } from '@codemirror/language';
import { EditorState, StateEffect, StateField, type Extension } from '@codemirror/state';
import { Decoration, drawSelection, EditorView, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers, WidgetType, type DecorationSet } from '@codemirror/view';
import { tags as t } from '@lezer/highlight';
import { useEffect, useRef } from 'preact/hooks';
import { t as say } from '../i18n';

export interface EditorError {
  /** 1-based line; 0 for a message about the whole text. */
  line: number;
  column?: number;
  message: string;
}

class MessageWidget extends WidgetType {
  constructor(readonly text: string) {
    super();
  }
  eq(other: MessageWidget) {
    return other.text === this.text;
  }
  toDOM() {
    const div = document.createElement('div');
    div.className = 'cm-error-message';
    div.setAttribute('role', 'alert');
    div.textContent = this.text;
    return div;
  }
}

const setError = StateEffect.define<EditorError | null>();

// The marked line and the message below it; edits move them with the text.
const errorField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(deco, tr) {
    deco = deco.map(tr.changes);
    for (const e of tr.effects) {
      if (!e.is(setError)) continue;
      const err = e.value;
      if (!err || err.line < 1) {
        deco = Decoration.none;
        continue;
      }
      const line = tr.state.doc.line(Math.min(err.line, tr.state.doc.lines));
      const where = `${err.column ? say('editor.lineColumn', { line: err.line, column: err.column }) : say('editor.line', { line: err.line })}: `;
      deco = Decoration.set([
        Decoration.line({ class: 'cm-error-line', attributes: { 'data-error-line': String(err.line) } }).range(line.from),
        Decoration.widget({ widget: new MessageWidget(where + err.message), block: true, side: 1 }).range(line.to),
      ]);
    }
    return deco;
  },
  provide: (f) => EditorView.decorations.from(f),
});

// Colours come from the page's palette, so light and dark both follow the theme.
const highlight = HighlightStyle.define([
  { tag: [t.propertyName, t.definition(t.propertyName)], color: 'var(--syn-key)' },
  { tag: [t.string, t.special(t.string)], color: 'var(--syn-string)' },
  { tag: [t.number, t.bool, t.null, t.atom], color: 'var(--syn-number)' },
  { tag: [t.comment, t.lineComment], color: 'var(--syn-comment)', fontStyle: 'italic' },
  { tag: [t.meta, t.labelName, t.typeName, t.keyword], color: 'var(--syn-meta)' },
  { tag: [t.punctuation, t.separator, t.squareBracket, t.brace], color: 'var(--muted)' },
]);

const theme = EditorView.theme({
  '&': { fontSize: '13px', backgroundColor: 'var(--log-bg)', color: 'var(--text)' },
  '.cm-content': { fontFamily: 'var(--mono)', caretColor: 'var(--text)' },
  '.cm-gutters': { backgroundColor: 'var(--surface-2)', color: 'var(--muted)', border: 'none', borderRight: '1px solid var(--border)' },
  '.cm-activeLine': { backgroundColor: 'color-mix(in srgb, var(--accent) 6%, transparent)' },
  '.cm-activeLineGutter': { backgroundColor: 'color-mix(in srgb, var(--accent) 12%, transparent)' },
  '&.cm-focused': { outline: 'none' },
  '.cm-selectionBackground, &.cm-focused .cm-selectionBackground': { backgroundColor: 'color-mix(in srgb, var(--accent) 25%, transparent) !important' },
  '.cm-cursor': { borderLeftColor: 'var(--text)' },
});

export default function YamlEditor({
  value,
  onChange,
  error,
  label,
  readOnly,
  plain,
}: {
  value: string;
  onChange: (v: string) => void;
  error?: EditorError | null;
  label: string;
  readOnly?: boolean;
  /** Plain text (an .env file): no YAML highlighting. */
  plain?: boolean;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;

  useEffect(() => {
    const extensions: Extension[] = [
      lineNumbers(),
      highlightActiveLineGutter(),
      highlightActiveLine(),
      history(),
      drawSelection(),
      indentOnInput(),
      bracketMatching(),
      syntaxHighlighting(highlight),
      keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
      EditorState.tabSize.of(2),
      EditorState.readOnly.of(!!readOnly),
      EditorView.contentAttributes.of({ 'aria-label': label, spellcheck: 'false', autocapitalize: 'off', autocorrect: 'off' }),
      errorField,
      theme,
      EditorView.updateListener.of((u) => {
        if (u.docChanged) changed.current(u.state.doc.toString());
      }),
    ];
    if (!plain) extensions.push(yaml());
    const v = new EditorView({ parent: host.current!, state: EditorState.create({ doc: value, extensions }) });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
  }, [readOnly, plain, label]);

  // A value from outside (another file chosen, the saved text read back).
  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== value) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [value]);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    v.dispatch({ effects: setError.of(error ?? null) });
    if (error && error.line > 0) {
      const line = v.state.doc.line(Math.min(error.line, v.state.doc.lines));
      v.dispatch({ effects: EditorView.scrollIntoView(line.from, { y: 'nearest', yMargin: 48 }) });
    }
  }, [error?.line, error?.column, error?.message, readOnly, plain, label]);

  return <div class="yaml-editor" ref={host} />;
}
