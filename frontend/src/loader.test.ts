// The inline loader (loader.js) asks for the data of the first screen while
// the scripts load: it must ask for exactly what the app then asks for, on
// exactly the pages the route table gives, or the early answer is wasted.
import { readFileSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import { parseRoute } from './lib/routes';

const source = readFileSync(new URL('./loader.js', import.meta.url), 'utf8');
const ASSETS = { js: 'assets/index.js', css: ['assets/index.css'], terminal: ['assets/Terminal.js', 'assets/Terminal.css'] };

/** Runs the loader on an address under base; what it asked for, and the hints it added. */
function runLoader(base: string, path: string, search = '') {
  const fetched: string[] = [];
  const added: { rel?: string; href?: string; src?: string }[] = [];
  const head = { appendChild: (el: { rel?: string; href?: string; src?: string }) => added.push(el) };
  const document = {
    head,
    body: null,
    documentElement: { setAttribute: () => undefined },
    querySelector: (sel: string) => (sel.includes('berth-keeper-base') ? { getAttribute: () => base } : null),
    createElement: () => ({}),
    addEventListener: () => undefined,
  };
  const location = { pathname: path, search, href: `http://router.lan${path}${search}` };
  const window = {} as { __bkEarly?: { terminal?: { socket: { url: string; protocols: string[] } } } };
  const sockets: { url: string; protocols: string[] }[] = [];
  class FakeSocket {
    constructor(
      public url: string,
      public protocols: string[],
    ) {
      sockets.push(this);
    }
  }
  const run = new Function('document', 'location', 'window', 'localStorage', 'matchMedia', 'fetch', 'URL', 'WebSocket', 'setTimeout', source.replace('__BK_ASSETS__', JSON.stringify(ASSETS)));
  run(document, location, window, { getItem: () => null }, () => ({ matches: false }), (url: string) => {
    fetched.push(url);
    return Promise.resolve();
  }, URL, FakeSocket, () => 0);
  return {
    fetched: fetched.map((u) => new URL(u).pathname + new URL(u).search),
    hints: added.filter((a) => a.rel !== 'stylesheet' && !a.src).map((a) => a.href),
    sockets,
    kept: window.__bkEarly?.terminal?.socket,
  };
}

describe('the inline loader', () => {
  const cases: [string, string, string[]][] = [
    ['/apps/bk/', 'containers', ['/apps/bk/api/containers?all=true']],
    ['/apps/bk/', 'containers/abc123', ['/apps/bk/api/containers/abc123']],
    ['/', 'containers/web-1/logs', ['/api/containers/web-1']],
    ['/x/', 'containers/web-1/terminal', ['/x/api/containers/web-1']],
    ['/x/', 'containers/new', []],
    ['/x/', '', []],
    ['/x/', 'images', []],
    ['/x/', 'compose/web/files', []],
  ];
  test.each(cases)('under %s, %s asks early for %j', (base, rel, want) => {
    expect(runLoader(base, base + rel).fetched).toEqual(want);
    // What the route table says the page is: the list, or one container's page.
    const route = parseRoute(rel);
    if (want.length) expect(['containers', 'container']).toContain(route.page);
    else expect(['containers', 'container']).not.toContain(route.page);
  });

  test('the list asked early is the one the filter shows', () => {
    expect(runLoader('/b/', '/b/containers', '?show=running').fetched).toEqual(['/b/api/containers?all=false']);
  });

  test("a terminal opened by its address has its code asked for with the app's, and its session opened", () => {
    const term = runLoader('/b/', '/b/containers/abc/terminal');
    expect(term.hints).toEqual(['/b/assets/Terminal.js', '/b/assets/Terminal.css']);
    // The session the terminal page opens for the default shell (see Terminal.tsx), kept for it.
    expect(term.sockets.map((w) => ({ url: w.url, protocols: w.protocols }))).toEqual([{ url: 'ws://router.lan/b/api/containers/abc/exec/ws?cmd=%2Fbin%2Fsh&rows=24&cols=80&tty=true', protocols: ['berth-keeper.terminal.v1'] }]);
    expect(term.kept).toBe(term.sockets[0]);
    for (const other of ['/b/containers/abc/logs', '/b/containers/abc', '/b/containers']) {
      const r = runLoader('/b/', other);
      expect(r.hints).toEqual([]);
      expect(r.sockets).toEqual([]);
    }
  });
});
