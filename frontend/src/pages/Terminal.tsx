// A shell in the container over the terminal WebSocket, drawn by xterm.js.
// Loaded as its own chunk.
//
// The socket carries only the shell's bytes, so the console size is fixed
// when a session starts (from the fitted terminal). When the window changes
// size later, the new size is handed to the shell with `stty` at a moment
// when that is safe: the input line is empty and no full-screen program
// (which would use the alternate screen) runs. Otherwise a button offers it.
import { Terminal as XTerm } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Alert, Button } from '../components/ui';
import { get, isLeaving, probe, wsURL } from '../lib/api';
import { isDark } from '../lib/theme';

const SHELLS = ['/bin/sh', '/bin/ash', '/bin/bash', '/usr/bin/zsh'];
const ROWS = { min: 10, max: 80 };
const COLS = { min: 40, max: 240 };
const clamp = (v: number, r: { min: number; max: number }) => Math.min(r.max, Math.max(r.min, v));

// Reports xterm.js sends by itself when the program asks: cursor position
// (ESC [ row ; col R), device attributes (ESC [ ? ... c), status (ESC [ 0 n).
const TERMINAL_REPLY = /^\x1b\[[?>]?[\d;]*[Rcn]$/;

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
  const term = useRef<XTerm | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const ws = useRef<WebSocket | null>(null);
  const [shell, setShell] = useState('/bin/sh');
  const [login, setLogin] = useState(false);
  const [phase, setPhase] = useState<Phase>('idle');
  const [message, setMessage] = useState('');
  // Size the shell was last told, and whether the input line holds typed text.
  const applied = useRef({ rows: 0, cols: 0 });
  const lineDirty = useRef(false);
  const [pendingSize, setPendingSize] = useState<{ rows: number; cols: number } | null>(null);
  const [session, setSession] = useState(0);
  // The terminal's size on screen, shown in the status line.
  const [size, setSize] = useState('');
  const showSize = () => term.current && setSize(`${term.current.cols}×${term.current.rows}`);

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
      const s = ws.current;
      if (!s || s.readyState !== WebSocket.OPEN) return;
      s.send(new TextEncoder().encode(data));
      // The terminal's own answers (cursor position, device attributes) are not typing.
      if (TERMINAL_REPLY.test(data)) return;
      lineDirty.current = !/[\r\x03\x04]$/.test(data);
    });
    return () => {
      onData.dispose();
      t.dispose();
      term.current = null;
    };
  }, []);

  // Tells the shell a new size when that cannot disturb what the user is doing.
  const offerSize = (force = false) => {
    const t = term.current;
    const s = ws.current;
    if (!t || !s || s.readyState !== WebSocket.OPEN) return;
    const want = { rows: t.rows, cols: t.cols };
    if (want.rows === applied.current.rows && want.cols === applied.current.cols) {
      setPendingSize(null);
      return;
    }
    const safe = !lineDirty.current && t.buffer.active.type === 'normal';
    if (safe || force) {
      s.send(new TextEncoder().encode(` stty rows ${want.rows} cols ${want.cols}\r`));
      applied.current = want;
      lineDirty.current = false;
      setPendingSize(null);
    } else {
      setPendingSize(want);
    }
  };

  // Fit the terminal to its box whenever the box changes size.
  useEffect(() => {
    let timer = 0;
    const ro = new ResizeObserver(() => {
      window.clearTimeout(timer);
      timer = window.setTimeout(() => {
        fit.current?.fit();
        showSize();
        offerSize();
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
    const rows = clamp(t.rows, ROWS);
    const cols = clamp(t.cols, COLS);
    const cmd = login ? `${shell} -l` : shell;
    const path = `containers/${encodeURIComponent(id)}/exec/ws`;
    const query = { cmd, rows, cols, tty: 'true' };
    let opened = false;
    let closed = false;
    let serverText = '';
    setPhase('connecting');
    setMessage('');
    t.reset();
    t.writeln(`\x1b[2mConnecting to ${cmd}…\x1b[0m`);

    // A 401 answers the plain request before the socket opens.
    let socket: WebSocket | null = null;
    get(`containers/${encodeURIComponent(id)}`).then(
      () => {
        if (closed) return;
        socket = new WebSocket(wsURL(path, query));
        socket.binaryType = 'arraybuffer';
        ws.current = socket;
        socket.onopen = () => {
          opened = true;
          applied.current = { rows, cols };
          lineDirty.current = false;
          setPhase('open');
          showSize();
          t.focus();
          // The fitted size may lie outside what a session can start with.
          if (rows !== t.rows || cols !== t.cols) offerSize();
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
        socket.onclose = async () => {
          if (closed) return;
          ws.current = null;
          setPendingSize(null);
          if (!opened) {
            const why = await probe(path, query);
            if (why.status === 401 || isLeaving()) return;
            const text =
              why.status === 429
                ? 'All 4 terminal sessions of this server are in use. Close another terminal and try again.'
                : why.status === 400 && /websocket/i.test(why.message)
                  ? 'The terminal connection was refused.'
                  : why.message;
            t.writeln(`\r\n\x1b[31m${text}\x1b[0m`);
            setMessage(text);
            setPhase('failed');
            return;
          }
          t.writeln('\r\n\x1b[2m[session ended]\x1b[0m');
          setMessage(serverText && !serverText.includes('\n') ? serverText.trim() : '');
          setPhase('ended');
          onStateChange();
        };
      },
      (e: Error) => {
        if (closed) return;
        if (isLeaving()) return;
        setMessage(e.message);
        setPhase('failed');
        t.writeln(`\r\n\x1b[31m${e.message}\x1b[0m`);
      },
    );
    return () => {
      closed = true;
      socket?.close();
      ws.current = null;
    };
  }, [session]);

  useEffect(() => {
    if (running && session === 0) setSession(1);
  }, [running]);

  const connected = phase === 'open' || phase === 'connecting';
  const canPaste = typeof navigator.clipboard?.readText === 'function';
  return (
    <section class="card terminal-card" aria-label="Terminal">
      <div class="logs-toolbar">
        <label class="inline-field">
          <span>Shell</span>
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
          <span>Login shell</span>
        </label>
        {connected ? (
          <Button small collapse icon="x" onClick={() => ws.current?.close()} disabled={phase !== 'open'}>
            Disconnect
          </Button>
        ) : (
          <Button data-write small variant="primary" icon="terminal" disabled={!running} onClick={() => setSession((s) => s + 1)}>
            {phase === 'idle' ? 'Connect' : 'Reconnect'}
          </Button>
        )}
        <div class="spacer" />
        <Button small collapse icon="copy" onClick={() => term.current?.hasSelection() && copyText(term.current.getSelection())} title="Copy the selection (Ctrl+Shift+C)">
          Copy
        </Button>
        <Button
          small
          collapse
          icon="clipboard"
          disabled={!canPaste || phase !== 'open'}
          title={canPaste ? 'Paste (Ctrl+Shift+V)' : 'The browser allows pasting here only with Ctrl+V or Shift+Insert on plain http'}
          onClick={() => navigator.clipboard.readText().then((text) => term.current?.paste(text), () => undefined)}
        >
          Paste
        </Button>
      </div>
      <div class="logs-status" role="status">
        {phase === 'idle' && (running ? 'Not connected.' : 'The container is not running; start it to open a terminal.')}
        {phase === 'connecting' && 'Connecting…'}
        {phase === 'open' && (
          <>
            Connected · <span class="term-size">{size}</span>
          </>
        )}
        {phase === 'ended' && <>Session ended{message ? <>: <span class="server-message">{message}</span></> : '.'}</>}
        {phase === 'failed' && <span class="server-message text-bad">{message}</span>}
        {pendingSize && (
          <span>
            {' '}
            · the shell still uses {applied.current.cols}×{applied.current.rows}.{' '}
            <button type="button" class="linklike" onClick={() => offerSize(true)}>
              Send the new size ({pendingSize.cols}×{pendingSize.rows})
            </button>
          </span>
        )}
      </div>
      {!running && phase !== 'open' && <Alert tone="info">A terminal needs a running container.</Alert>}
      <div class="terminal-host" ref={host} />
    </section>
  );
}
