// The key row of the terminal on touch screens: the bytes a terminal sends
// for keys a phone's keyboard lacks, and Ctrl as a sticky modifier that
// turns the next typed character into its control character.

export type TermKey = 'esc' | 'tab' | 'up' | 'down' | 'left' | 'right';

const ARROW: Record<'up' | 'down' | 'right' | 'left', string> = { up: 'A', down: 'B', right: 'C', left: 'D' };

/**
 * The bytes of a key. Arrows follow the cursor-key mode the program set
 * (ESC O A in application mode, ESC [ A otherwise); with Ctrl they carry the
 * modifier (ESC [ 1 ; 5 A).
 */
export function keyBytes(key: TermKey, opts: { appCursor?: boolean; ctrl?: boolean } = {}): string {
  switch (key) {
    case 'esc':
      return '\x1b';
    case 'tab':
      return '\t';
    default: {
      const final = ARROW[key];
      if (opts.ctrl) return `\x1b[1;5${final}`;
      return opts.appCursor ? `\x1bO${final}` : `\x1b[${final}`;
    }
  }
}

/**
 * The input with Ctrl held for its first character: a letter or one of
 * @ [ \ ] ^ _ becomes its control character (Ctrl+C is 0x03), space is NUL and
 * ? is DEL. Other characters pass unchanged.
 */
export function withCtrl(data: string): string {
  if (data === '') return data;
  const c = data[0];
  const rest = data.slice(1);
  const code = c.toUpperCase().charCodeAt(0);
  if (code >= 0x40 && code <= 0x5f) return String.fromCharCode(code & 0x1f) + rest;
  if (c === ' ') return '\x00' + rest;
  if (c === '?') return '\x7f' + rest;
  return data;
}
