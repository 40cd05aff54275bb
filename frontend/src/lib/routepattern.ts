// Route patterns, without imports, so that the build (vite.config.ts) can use
// them too. A pattern is a path relative to the base, segment by segment: a
// fixed word, ":name" (any one segment) or ":name(a|b)" (one of those words).

export type Params = Record<string, string>;

const PARAM = /^:([a-z]+)(?:\(([^)]*)\))?$/;

/** The parameters of `segs` (decoded path segments) under `pattern`, or null when it does not match. */
export function matchPattern(pattern: string, segs: string[]): Params | null {
  const parts = pattern === '' ? [] : pattern.split('/');
  if (parts.length !== segs.length) return null;
  const params: Params = {};
  for (let i = 0; i < parts.length; i++) {
    const m = PARAM.exec(parts[i]);
    if (!m) {
      if (parts[i] !== segs[i]) return null;
      continue;
    }
    if (m[2] !== undefined && !m[2].split('|').includes(segs[i])) return null;
    params[m[1]] = segs[i];
  }
  return params;
}

/** The path of `pattern` with `params` (encoded), or null when one is missing. */
export function fillPattern(pattern: string, params: Params): string | null {
  const out: string[] = [];
  for (const part of pattern === '' ? [] : pattern.split('/')) {
    const m = PARAM.exec(part);
    if (!m) {
      out.push(part);
      continue;
    }
    const v = params[m[1]];
    if (v === undefined || v === '') return null;
    out.push(encodeURIComponent(v));
  }
  return out.join('/');
}

/**
 * The source of the regular expression with which the page's inline loader
 * finds where the app's own route starts in the address: "/" and a first
 * word of a pattern, then at most as many segments as the longest pattern
 * has after it, up to the end.
 */
export function loaderRouteSource(patterns: string[]): string {
  const heads = new Set<string>();
  let depth = 0;
  for (const p of patterns) {
    if (p === '') continue;
    const parts = p.split('/');
    heads.add(parts[0]);
    depth = Math.max(depth, parts.length - 1);
  }
  return `\\/(?:${[...heads].join('|')})(?:\\/[^/]*){0,${depth}}$`;
}

/** The patterns written in the route table's source text (for the build, which cannot run the app's modules). */
export function patternsInSource(source: string): string[] {
  const out: string[] = [];
  for (const m of source.matchAll(/patterns:\s*\[([^\]]*)\]/g)) {
    for (const s of m[1].matchAll(/'([^']*)'/g)) out.push(s[1]);
  }
  return out;
}
