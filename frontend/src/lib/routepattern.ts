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
