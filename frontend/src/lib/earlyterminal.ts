// A terminal session the page's loader opened while the scripts loaded
// (loader.js, for a terminal opened by its address): the socket and what it
// sent meanwhile, for the terminal of that container to take over once,
// with the default shell.

export interface EarlyTerminal {
  /** the container as the address names it (percent-encoded) */
  id: string;
  rows: number;
  cols: number;
  received: (string | ArrayBuffer)[];
  socket: WebSocket;
}

function early(): { terminal?: EarlyTerminal } | undefined {
  return (window as { __bkEarly?: { terminal?: EarlyTerminal } }).__bkEarly;
}

/** The session opened early for container `id`, once; undefined when there is none (or it has ended). */
export function takeEarlyTerminal(id: string): EarlyTerminal | undefined {
  const e = early();
  const term = e?.terminal;
  if (!term) return undefined;
  delete e!.terminal;
  if (decodeURIComponent(term.id) !== id || term.socket.readyState > WebSocket.OPEN) {
    term.socket.close();
    return undefined;
  }
  term.socket.onmessage = null;
  return term;
}

/** Closes a session opened early that no terminal will take (the container does not run). */
export function dropEarlyTerminal(): void {
  const e = early();
  e?.terminal?.socket.close();
  if (e) delete e.terminal;
}
