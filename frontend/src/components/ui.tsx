// The small set of building blocks every page uses.
import type { ButtonHTMLAttributes, ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t, type Key } from '../i18n';
import { plainError } from '../lib/errors';
import { href, onLinkClick, type Route } from '../lib/router';
import { preloadPage } from '../lib/routes';
import { Icon, type IconName } from './icons';

type LinkProps = {
  to: Route;
  /** Query parameters of the page (a list's filter: ?q=name). */
  query?: Record<string, string>;
  children: ComponentChildren;
  class?: string;
  title?: string;
  'aria-current'?: 'page';
};

export function Link({ to, query, children, ...rest }: LinkProps) {
  const search = query ? `?${new URLSearchParams(query)}` : '';
  return (
    <a href={href(to) + search} onClick={onLinkClick} onPointerEnter={() => preloadPage(to)} onFocus={() => preloadPage(to)} onTouchStart={() => preloadPage(to)} {...rest}>
      {children}
    </a>
  );
}

type ButtonProps = {
  busy?: boolean;
  icon?: IconName;
  variant?: 'primary' | 'danger' | 'ghost' | 'default';
  small?: boolean;
  iconOnly?: boolean;
  /** Icon only on a phone-sized screen. */
  collapse?: boolean;
} & ButtonHTMLAttributes<HTMLButtonElement>;

/**
 * A button that shows a spinner and cannot be pressed again while `busy`.
 * A busy button stays focusable (aria-disabled), so that the keyboard focus
 * does not fall back to the page while an action runs.
 */
export function Button({ busy, icon, variant = 'default', small, iconOnly, collapse, children, disabled, class: cls, type, onClick, ...rest }: ButtonProps) {
  const classes = ['btn', `btn-${variant}`, small && 'btn-small', iconOnly && 'btn-icon', collapse && 'collapse-phone', cls].filter(Boolean).join(' ');
  return (
    <button
      type={busy && type === 'submit' ? 'button' : (type ?? 'button')}
      class={classes}
      disabled={disabled}
      aria-disabled={busy ? 'true' : undefined}
      aria-busy={busy ? 'true' : undefined}
      onClick={busy ? (e) => e.preventDefault() : onClick}
      {...rest}
    >
      {busy ? <span class="spinner" aria-hidden="true" /> : icon ? <Icon name={icon} size={small ? 16 : 18} /> : null}
      {children !== undefined && <span class={iconOnly ? 'sr-only' : undefined}>{children}</span>}
    </button>
  );
}

const STATE_TONE: Record<string, string> = {
  running: 'ok',
  healthy: 'ok',
  paused: 'warn',
  restarting: 'warn',
  created: 'info',
  removing: 'warn',
  exited: 'muted',
  dead: 'bad',
  unknown: 'muted',
};

export function StateBadge({ state }: { state: string }) {
  const tone = STATE_TONE[state] ?? 'muted';
  const key = `state.${state || 'unknown'}` as Key;
  return <span class={`badge badge-${tone}`}>{state in STATE_TONE || !state ? t(key) : state}</span>;
}

export function Badge({ tone = 'muted', children }: { tone?: string; children: ComponentChildren }) {
  return <span class={`badge badge-${tone}`}>{children}</span>;
}

export function Spinner({ label }: { label?: string }) {
  return (
    <div class="loading" role="status">
      <span class="spinner" aria-hidden="true" /> {label ?? t('common.loading')}…
    </div>
  );
}

/** A server's error: a known failure as one plain sentence, the raw text behind "Details". */
export function ServerMessage({ text }: { text: string }) {
  const p = plainError(text);
  if (!p.plain) return <span class="server-message">{text}</span>;
  return (
    <span class="server-message plain-error">
      {p.text}{' '}
      <details class="error-details">
        <summary>{t('common.details')}</summary>
        <span class="raw-error">{text}</span>
      </details>
    </span>
  );
}

/** A failure to load: the server's message and a way to try again. */
export function ErrorPanel({ error, retry }: { error: Error; retry?: () => void }) {
  return (
    <div class="alert alert-error" role="alert">
      <div>
        <strong>{t('common.loadFailed')}</strong> <ServerMessage text={error.message} />
      </div>
      {retry && (
        <Button small icon="refresh" onClick={retry}>
          {t('common.retry')}
        </Button>
      )}
    </div>
  );
}

export function Alert({ tone = 'error', title, children }: { tone?: 'error' | 'warn' | 'info' | 'ok'; title?: string; children?: ComponentChildren }) {
  return (
    <div class={`alert alert-${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
      <div>
        {title && <strong>{title}</strong>} {children}
      </div>
    </div>
  );
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <div class="empty">{children}</div>;
}

export function PageHeader({ title, sub, children }: { title: ComponentChildren; sub?: ComponentChildren; children?: ComponentChildren }) {
  return (
    <div class="page-header">
      <div class="page-title">
        <h1>{title}</h1>
        {sub && <div class="page-sub">{sub}</div>}
      </div>
      {children && <div class="page-actions">{children}</div>}
    </div>
  );
}

export function Progress({ value, label, tone }: { value: number; label?: string; tone?: string }) {
  const v = Math.max(0, Math.min(100, value));
  return (
    <div
      class={`progress ${tone ? 'progress-' + tone : ''}`}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(v)}
      aria-label={label}
    >
      <div class="progress-bar" style={{ width: `${v}%` }} />
    </div>
  );
}

/** A modal dialog (the browser's <dialog>: focus stays inside, Escape closes). */
export function Modal({
  title,
  open,
  onClose,
  children,
  wide,
}: {
  title: string;
  open: boolean;
  onClose: () => void;
  children: ComponentChildren;
  wide?: boolean;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  // The focus goes back where it was when the dialog closes or goes away.
  const opener = useRef<Element | null>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    const restore = () => {
      const el = opener.current as HTMLElement | null;
      opener.current = null;
      if (el?.isConnected) el.focus();
    };
    if (open && !d.open) {
      opener.current = document.activeElement;
      d.showModal();
    }
    if (!open && d.open) {
      d.close();
      restore();
    }
    return () => {
      if (open) restore();
    };
  }, [open]);
  return (
    <dialog
      ref={ref}
      class={`modal ${wide ? 'modal-wide' : ''}`}
      aria-label={title}
      onClose={() => open && onClose()}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      {open && (
        <div class="modal-body">
          <div class="modal-head">
            <h2>{title}</h2>
            <Button iconOnly icon="x" variant="ghost" onClick={onClose}>
              {t('common.close')}
            </Button>
          </div>
          {children}
        </div>
      )}
    </dialog>
  );
}

/** Asks before a destructive action: a form dialog whose button is red; the focus starts on Cancel, so Enter does not destroy. */
export function ConfirmDialog(props: {
  title: string;
  onClose: () => void;
  onConfirm: () => void;
  busy?: boolean;
  confirmLabel: string;
  children?: ComponentChildren;
  error?: string;
}) {
  return (
    <FormDialog title={props.title} onClose={props.onClose} onSubmit={props.onConfirm} busy={props.busy} error={props.error} submitLabel={props.confirmLabel} danger>
      {props.children}
    </FormDialog>
  );
}

export function KV({ items }: { items: [string, ComponentChildren][] }) {
  return (
    <dl class="kv">
      {items.map(([k, v]) => (
        <div class="kv-row" key={k}>
          <dt>{k}</dt>
          <dd>{v === '' || v === undefined || v === null ? <span class="muted">–</span> : v}</dd>
        </div>
      ))}
    </dl>
  );
}

export function Card({ title, actions, children, class: cls }: { title?: ComponentChildren; actions?: ComponentChildren; children: ComponentChildren; class?: string }) {
  return (
    <section class={`card ${cls ?? ''}`}>
      {(title || actions) && (
        <div class="card-head">
          {title && <h2>{title}</h2>}
          {actions && <div class="card-actions">{actions}</div>}
        </div>
      )}
      {children}
    </section>
  );
}

export function Mono({ children, title }: { children: ComponentChildren; title?: string }) {
  return (
    <code class="mono" title={title}>
      {children}
    </code>
  );
}

/** A modal form: the submit button shows progress, the server's error stays inside. */
export function FormDialog({
  title,
  onClose,
  onSubmit,
  busy,
  error,
  submitLabel,
  danger,
  children,
}: {
  title: string;
  onClose: () => void;
  onSubmit: () => void;
  busy?: boolean;
  error?: string;
  submitLabel: string;
  /** A destructive confirmation: red button, Cancel focused first. */
  danger?: boolean;
  children: ComponentChildren;
}) {
  return (
    <Modal title={title} open onClose={() => !busy && onClose()}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          onSubmit();
        }}
        noValidate
      >
        <div class={danger ? 'modal-content' : 'modal-content form-stack'}>{children}</div>
        {error && (
          <div class="alert alert-error" role="alert">
            <ServerMessage text={error} />
          </div>
        )}
        <div class="modal-foot">
          <Button onClick={onClose} disabled={busy} autoFocus={danger}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" variant={danger ? 'danger' : 'primary'} busy={busy}>
            {submitLabel}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

/** Parses "key=value" lines (blank lines and # comments skipped) into a map. */
export function parsePairs(text: string, what: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const eq = line.indexOf('=');
    if (eq <= 0) throw new Error(t('form.notPair', { what, line }));
    out[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return out;
}

/** NAME=value entries (environment variables, labels) as a two-column list. */
export function PairList({ entries, empty }: { entries: [string, string][]; empty: string }) {
  if (entries.length === 0) return <p class="muted pad">{empty}</p>;
  return (
    <dl class="kv env">
      {entries.map(([k, v]) => (
        <div class="kv-row" key={k}>
          <dt class="mono break">{k}</dt>
          <dd class="mono break">{v}</dd>
        </div>
      ))}
    </dl>
  );
}

/** Splits NAME=value texts for PairList. */
export function envPairs(env: string[] | null | undefined): [string, string][] {
  return (env ?? []).map((e) => {
    const eq = e.indexOf('=');
    return eq < 0 ? [e, ''] : [e.slice(0, eq), e.slice(eq + 1)];
  });
}

/** The whole record as the server sent it, shown on demand. */
export function RawRecord({ value }: { value: unknown }) {
  const [open, setOpen] = useState(false);
  return (
    <Card
      title={t('raw.title')}
      class="span-2"
      actions={
        <Button small onClick={() => setOpen(!open)} aria-expanded={open}>
          {open ? t('raw.hide') : t('raw.show')}
        </Button>
      }
    >
      {open ? <pre class="json">{JSON.stringify(value, null, 2)}</pre> : <p class="muted pad">{t('raw.about')}</p>}
    </Card>
  );
}

/** The remove button of a table row (ListTable's actions). */
export function RowRemove({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <div class="row-actions">
      <Button small iconOnly icon="trash" variant="danger" onClick={onClick} title={label}>
        {label}
      </Button>
    </div>
  );
}
