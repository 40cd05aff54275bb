import { describe, expect, it } from 'vitest';
import { MAX_EVENT_BYTES, SSEParser } from './sse';

function parse(chunks: string[]): [string, string][] {
  const out: [string, string][] = [];
  const p = new SSEParser((name, data) => out.push([name, data]));
  chunks.forEach((c) => p.feed(c));
  p.end();
  return out;
}

// Every way of cutting a text into two chunks.
function splits(text: string): string[][] {
  const out: string[][] = [];
  for (let i = 0; i <= text.length; i++) out.push([text.slice(0, i), text.slice(i)]);
  return out;
}

describe('SSEParser', () => {
  const stream = 'event: log\ndata: {"line":"a"}\n\nevent: error\ndata: {"message":"gone"}\n\n';
  const events: [string, string][] = [
    ['log', '{"line":"a"}'],
    ['error', '{"message":"gone"}'],
  ];

  it('gives the same events however the stream is cut into chunks', () => {
    for (const chunks of splits(stream)) expect(parse(chunks), JSON.stringify(chunks)).toEqual(events);
    expect(parse(stream.split(''))).toEqual(events);
  });

  it('reads CR LF and lone CR line ends, also with the CR and LF in different chunks', () => {
    const crlf = stream.replace(/\n/g, '\r\n');
    for (const chunks of splits(crlf)) expect(parse(chunks), JSON.stringify(chunks)).toEqual(events);
    expect(parse([stream.replace(/\n/g, '\r')])).toEqual(events);
  });

  it.each([
    ['comment lines and unknown fields are skipped', ': keep-alive\nid: 7\nretry: 10\nevent: log\ndata: x\n\n', [['log', 'x']]],
    ['an event without a name is a message', 'data: x\n\n', [['message', 'x']]],
    ['data lines join with line feeds', 'data: a\ndata:b\ndata:  c\n\n', [['message', 'a\nb\n c']]],
    ['a blank line without data sends nothing', 'event: log\n\n\n\ndata: y\n\n', [['message', 'y']]],
    ['the event name does not carry over to the next event', 'event: log\ndata: 1\n\ndata: 2\n\n', [['log', '1'], ['message', '2']]],
    ['a last event without its blank line is dropped', 'data: 1\n\ndata: 2\n', [['message', '1']]],
  ])('%s', (_name, text, want) => {
    expect(parse([text as string])).toEqual(want);
  });

  it('refuses an event longer than the limit instead of growing without end', () => {
    const p = new SSEParser(() => undefined);
    const piece = 'x'.repeat(64 * 1024);
    expect(() => {
      p.feed('data: ');
      for (let i = 0; i <= MAX_EVENT_BYTES / piece.length; i++) p.feed(piece);
    }).toThrow(/too long/);
    const q = new SSEParser(() => undefined);
    expect(() => {
      for (let i = 0; i <= MAX_EVENT_BYTES / piece.length; i++) q.feed(`data: ${piece}\n`);
    }).toThrow(/too long/);
  });
});
