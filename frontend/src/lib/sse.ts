// Server-sent-event framing, read incrementally from text chunks that may end
// anywhere (inside a line, between the CR and LF of a line end).
//
//   const p = new SSEParser((name, data) => ...);
//   p.feed('event: log\ndata: {"line":"a"}\n\n');

/** Largest event (the joined data lines) accepted before the stream is refused. */
export const MAX_EVENT_BYTES = 4 << 20;

export class SSEError extends Error {}

export class SSEParser {
  private pending = '';
  private name = '';
  private data: string[] = [];
  private size = 0;
  private skipLF = false;

  constructor(private readonly onEvent: (name: string, data: string) => void) {}

  /** Feeds the next chunk of the stream. */
  feed(chunk: string): void {
    let start = 0;
    for (let i = 0; i < chunk.length; i++) {
      const c = chunk.charCodeAt(i);
      if (c !== 10 && c !== 13) continue;
      if (c === 10 && this.skipLF && i === start && this.pending === '') {
        this.skipLF = false;
        start = i + 1;
        continue;
      }
      this.skipLF = c === 13;
      this.line(this.pending + chunk.slice(start, i));
      this.pending = '';
      start = i + 1;
    }
    if (start < chunk.length) {
      this.skipLF = false;
      this.pending += chunk.slice(start);
      if (this.pending.length + this.size > MAX_EVENT_BYTES) {
        throw new SSEError('an event of the stream is too long');
      }
    }
  }

  /** The stream ended: a last event without its blank line is dropped, as browsers do. */
  end(): void {
    this.pending = '';
    this.reset();
  }

  private reset(): void {
    this.name = '';
    this.data = [];
    this.size = 0;
  }

  private line(line: string): void {
    if (line === '') {
      if (this.data.length > 0) this.onEvent(this.name || 'message', this.data.join('\n'));
      this.reset();
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') {
      this.name = value;
    } else if (field === 'data') {
      this.size += value.length + 1;
      if (this.size > MAX_EVENT_BYTES) throw new SSEError('an event of the stream is too long');
      this.data.push(value);
    }
  }
}
