// A shell in the container over the terminal WebSocket, drawn by xterm.js.
// Loaded as its own chunk.
//
// The session speaks the server's terminal protocol: binary messages carry
// the shell's bytes both ways, and a text message from here is a control
// message. When the window changes size, the fitted size goes to the
// server as {"type":"resize","rows":R,"cols":C}, which resizes the console
// the process runs in; nothing is ever typed on the user's behalf. A server
// that does not confirm the protocol keeps the size the session started
// with, and the status line says so.
//
// On a phone the terminal fills the screen down to the tab bar, with a row
// of the keys a phone keyboard lacks (Ctrl as a sticky modifier, Esc, Tab,
// arrows) between the two.
import { Terminal as XTerm } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Alert, Button } from '../components/ui';
import { t as tr, type Key } from '../i18n';
import { isLeaving, probe, wsURL } from '../lib/api';
import { dropEarlyTerminal, takeEarlyTerminal } from '../lib/earlyterminal';
import { keyBytes, withCtrl, type TermKey } from '../lib/termkeys';
import { isDark } from '../lib/theme';

const SHELLS = ['/bin/sh', '/bin/ash', '/bin/bash', '/usr/bin/zsh'];
const ROWS = { min: 10, max: 80 };
const COLS = { min: 40, max: 240 };
const clamp = (v: number, r: { min: number; max: number }) => Math.min(r.max, Math.max(r.min, v));
const PROTOCOL = 'berth-keeper.terminal.v1';
const PHONE = '(max-width: 640px)';

const KEYS: { key: TermKey; label: string; name: Key }[] = [
  { key: 'esc', label: 'Esc', name: 'term.escape' },
  { key: 'tab', label: 'Tab', name: 'term.tab' },
  { key: 'left', label: '←', name: 'term.left' },
  { key: 'up', label: '↑', name: 'term.up' },
  { key: 'down', label: '↓', name: 'term.down' },
  { key: 'right', label: '→', name: 'term.right' },
];

/** On a phone: the terminal's height that ends it, with the key row below, just above the tab bar. */
function fitAboveTabBar(host: HTMLElement, keys: HTMLElement | null): void {
  if (!window.matchMedia(PHONE).matches) {
    host.style.height = '';
    return;
  }
  const nav = document.querySelector('.sidenav');
  const top = host.getBoundingClientRect().top + window.scrollY;
  const view = window.visualViewport?.height ?? window.innerHeight;
  const bottom = view - (nav?.getBoundingClientRect().height ?? 0) - (keys?.offsetHeight ?? 0) - 8;
  host.style.height = `${Math.max(160, Math.floor(bottom - top))}px`;
}

type Phase = 'idle' | 'connecting' | 'open' | 'ended' | 'failed';

const light = { background: '#ffffff', foreground: '#1f2630', cursor: '#1f2630', selectionBackground: '#b6d4fe' };
const dark = { background: '#0e1116', foreground: '#d7dde5', cursor: '#d7dde5', selectionBackground: '#2b4a73' };

function copyText(text: string): void {
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).catch(() => fallbackCopy(text));
  } else {
    fallbackCopy(text);
  }
}

function fallbackCopy(text: string): void {
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  ta.select();
  document.execCommand('copy');
  ta.remove();
}

export function Terminal({ id, running, onStateChange }: { id: string; running: boolean; onStateChange: () => void }) {
  const host = useRef<HTMLDivElement>(null);
  const keys = useRef<HTMLDivElement>(null);
  // Ctrl of the key row: held for the next input only.
  const ctrlHeld = useRef(false);
  const [ctrl, setCtrlState] = useState(false);
  const setCtrl = (on: boolean) => {
    ctrlHeld.current = on;
    setCtrlState(on);
  };
  const term = useRef<XTerm | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const ws = useRef<WebSocket | null>(null);
  const [shell, setShell] = useState('/bin/sh');
  const [login, setLogin] = useState(false);
  const [phase, setPhase] = useState<Phase>('idle');
  const [message, setMessage] = useState('');
  // The console size the process was last given, shown in the status line,
  // and whether the server resizes it (it confirmed the protocol).
  const applied = useRef({ rows: 0, cols: 0 });
  const [size, setSize] = useState('');
  const [fixedSize, setFixedSize] = useState(false);
  const [session, setSession] = useState(0);

  // The terminal itself lives as long as the page.
  useEffect(() => {
    const t = new XTerm({
      cursorBlink: true,
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Cascadia Mono", Menlo, Consolas, monospace',
      fontSize: window.innerWidth < 640 ? 12 : 14,
      scrollback: 5000,
      theme: isDark() ? dark : light,
      allowProposedApi: false,
    });
    const f = new FitAddon();
    t.loadAddon(f);
    t.open(host.current!);
    f.fit();
    term.current = t;
    fit.current = f;
    // Ctrl+Shift+C copies the selection, Ctrl+Shift+V pastes (plain Ctrl+C stays an interrupt).
    t.attachCustomKeyEventHandler((e) => {
      if (e.type !== 'keydown' || !e.ctrlKey || !e.shiftKey) return true;
      if (e.code === 'KeyC') {
        if (t.hasSelection()) copyText(t.getSelection());
        return false;
      }
      if (e.code === 'KeyV') {
        if (navigator.clipboard?.readText) {
          navigator.clipboard.readText().then((text) => t.paste(text), () => undefined);
          return false;
        }
        return true;
      }
      return true;
    });
    const onData = t.onData((data) => {
      if (ctrlHeld.current) {
        setCtrl(false);
        data = withCtrl(data);
      }
      sendInput(data);
    });
    return () => {
      onData.dispose();
      t.dispose();
      term.current = null;
    };
  }, []);

  // Input goes as binary messages, byte for byte.
  const sendInput = (data: string) => {
    const s = ws.current;
    if (!s || s.readyState !== WebSocket.OPEN) return;
    s.send(new TextEncoder().encode(data));
  };

  const pressKey = (key: TermKey) => {
    const arrow = key !== 'esc' && key !== 'tab';
    const held = ctrlHeld.current;
    setCtrl(false);
    sendInput(keyBytes(key, { appCursor: term.current?.modes.applicationCursorKeysMode, ctrl: held && arrow }));
  };

  // Gives the process the terminal's size (clamped to what a console may
  // have) when it differs from the one it has.
  const sendSize = () => {
    const t = term.current;
    const s = ws.current;
    if (!t || !s || s.readyState !== WebSocket.OPEN || s.protocol !== PROTOCOL) return;
    const want = { rows: clamp(t.rows, ROWS), cols: clamp(t.cols, COLS) };
    if (want.rows === applied.current.rows && want.cols === applied.current.cols) return;
    s.send(JSON.stringify({ type: 'resize', rows: want.rows, cols: want.cols }));
    applied.current = want;
    setSize(`${want.cols}×${want.rows}`);
  };

  // On a phone the box ends above the tab bar: measured again when the
  // window (or the on-screen keyboard) changes.
  useEffect(() => {
    const place = () => host.current && fitAboveTabBar(host.current, keys.current);
    place();
    window.addEventListener('resize', place);
    window.visualViewport?.addEventListener('resize', place);
    return () => {
      window.removeEventListener('resize', place);
      window.visualViewport?.removeEventListener('resize', place);
    };
  }, [phase, running]);

  // Fit the terminal to its box whenever the box changes size.
  useEffect(() => {
    let timer = 0;
    const ro = new ResizeObserver(() => {
      window.clearTimeout(timer);
      timer = window.setTimeout(() => {
        fit.current?.fit();
        sendSize();
      }, 150);
    });
    ro.observe(host.current!);
    return () => {
      ro.disconnect();
      window.clearTimeout(timer);
    };
  }, []);

  // One session per `session` count; a new count reconnects.
  useEffect(() => {
    if (session === 0) return;
    const t = term.current!;
    fit.current?.fit();
    // The first session of a terminal opened by its address was opened by
    // the page's loader already, at a size corrected once it is open.
    const early = session === 1 && shell === SHELLS[0] && !login ? takeEarlyTerminal(id) : undefined;
    const rows = early ? early.rows : clamp(t.rows, ROWS);
    const cols = early ? early.cols : clamp(t.cols, COLS);
    const cmd = login ? `${shell} -l` : shell;
    const path = `containers/${encodeURIComponent(id)}/exec/ws`;
    const query = { cmd, rows, cols, tty: 'true' };
    let opened = false;
    let closed = false;
    let serverText = '';
    setPhase('connecting');
    setMessage('');
    t.reset();
    t.writeln(`\x1b[2m${tr('term.connectingTo', { cmd })}\x1b[0m`);

    // The socket opens at once; a refusal (a 401 among them) is asked
    // again as a plain request when it closes before opening.
    const socket = early?.socket ?? new WebSocket(wsURL(path, query), [PROTOCOL]);
    socket.binaryType = 'arraybuffer';
    ws.current = socket;
    socket.onopen = () => {
      opened = true;
      applied.current = { rows, cols };
      setSize(`${cols}×${rows}`);
      setFixedSize(socket.protocol !== PROTOCOL);
      setPhase('open');
      t.focus();
      // The window may have changed while the session opened.
      sendSize();
    };
    socket.onmessage = (ev) => {
      if (typeof ev.data === 'string') {
        // Text is standard error, or the server's reason for ending the session.
        serverText = ev.data;
        t.write(ev.data.replace(/\n/g, '\r\n'));
      } else {
        t.write(new Uint8Array(ev.data as ArrayBuffer));
      }
    };
    socket.onclose = async (ev) => {
      if (closed) return;
      ws.current = null;
      // A refused control message comes back as the close reason.
      if (ev.reason) serverText = ev.reason;
      if (!opened) {
        const why = await probe(path, query);
        if (why.status === 401 || isLeaving()) return;
        const text =
          why.status === 429
            ? tr('term.busy')
            : why.status === 400 && /websocket/i.test(why.message)
              ? tr('term.refused')
              : why.message;
        t.writeln(`\r\n\x1b[31m${text}\x1b[0m`);
        setMessage(text);
        setPhase('failed');
        return;
      }
      t.writeln(`\r\n\x1b[2m[${tr('term.sessionEndedMark')}]\x1b[0m`);
      setMessage(serverText && !serverText.includes('\n') ? serverText.trim() : '');
      setPhase('ended');
      onStateChange();
    };
    if (early) {
      // Its opening, if that has happened already, and what it sent before
      // this page took it over.
      if (socket.readyState === WebSocket.OPEN) socket.onopen(new Event('open'));
      for (const data of early.received) socket.onmessage(new MessageEvent('message', { data }));
    }
    return () => {
      closed = true;
      socket.close();
      ws.current = null;
    };
  }, [session]);

  useEffect(() => {
    if (running && session === 0) setSession(1);
    if (!running) dropEarlyTerminal();
  }, [running]);

  const connected = phase === 'open' || phase === 'connecting';
  const canPaste = typeof navigator.clipboard?.readText === 'function';
  return (
    <section class="card terminal-card" aria-label={tr('container.tab.terminal')}>
      <div class="logs-toolbar">
        <label class="inline-field">
          <span>{tr('term.shell')}</span>
          <select value={shell} disabled={connected} onChange={(e) => setShell((e.target as HTMLSelectElement).value)}>
            {SHELLS.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
        <label class="check">
          <input type="checkbox" checked={login} disabled={connected} onChange={(e) => setLogin((e.target as HTMLInputElement).checked)} />
          <span>{tr('term.login')}</span>
        </label>
        {connected ? (
          <Button small collapse icon="x" onClick={() => ws.current?.close()} disabled={phase !== 'open'}>
            {tr('term.disconnect')}
          </Button>
        ) : (
          <Button data-write small variant="primary" icon="terminal" disabled={!running} onClick={() => setSession((s) => s + 1)}>
            {phase === 'idle' ? tr('term.connect') : tr('term.reconnect')}
          </Button>
        )}
        <div class="spacer" />
        <Button small collapse icon="copy" onClick={() => term.current?.hasSelection() && copyText(term.current.getSelection())} title={tr('term.copyTitle')}>
          {tr('term.copy')}
        </Button>
        <Button
          small
          collapse
          icon="clipboard"
          disabled={!canPaste || phase !== 'open'}
          title={canPaste ? tr('term.pasteTitle') : tr('term.pasteBlocked')}
          onClick={() => navigator.clipboard.readText().then((text) => term.current?.paste(text), () => undefined)}
        >
          {tr('term.paste')}
        </Button>
      </div>
      <div class="logs-status" role="status">
        {phase === 'idle' && (running ? tr('term.notConnected') : tr('term.notRunning'))}
        {phase === 'connecting' && tr('logs.connecting')}
        {phase === 'open' && (
          <>
            {tr('term.connected')} · <span class="term-size">{size}</span>
          </>
        )}
        {phase === 'ended' && <>{tr('term.ended')}{message ? <>: <span class="server-message">{message}</span></> : '.'}</>}
        {phase === 'failed' && <span class="server-message text-bad">{message}</span>}
        {phase === 'open' && fixedSize && ` · ${tr('term.fixedSize')}`}
      </div>
      {!running && phase !== 'open' && <Alert tone="info">{tr('term.needsRunning')}</Alert>}
      <div class="terminal-host" ref={host} />
      <div class="term-keys" role="toolbar" aria-label={tr('term.keys')} ref={keys}>
        <button
          type="button"
          class={`term-key ${ctrl ? 'term-key-held' : ''}`}
          aria-pressed={ctrl}
          title={tr('term.ctrl')}
          onPointerDown={(e) => e.preventDefault()}
          onClick={() => setCtrl(!ctrlHeld.current)}
        >
          Ctrl
        </button>
        {KEYS.map((k) => (
          <button
            key={k.key}
            type="button"
            class="term-key"
            aria-label={tr(k.name)}
            disabled={phase !== 'open'}
            // The focus stays in the terminal, so a phone keeps its keyboard open.
            onPointerDown={(e) => e.preventDefault()}
            onClick={() => pressKey(k.key)}
          >
            {k.label}
          </button>
        ))}
      </div>
    </section>
  );
}
