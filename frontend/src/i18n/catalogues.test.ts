// Every language has exactly English's keys, with the same placeholders and
// the plural forms its language needs; the app's own chunk has the texts it
// uses in its part of the catalogues.
import { readFileSync, existsSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';
import { CATALOGUES, LANGUAGES, placeholders, type Message } from '.';
import enCore from './en/core';
import enPages from './en/pages';

const english = { core: enCore as Record<string, Message>, pages: enPages as Record<string, Message> };
const others = LANGUAGES.filter((l) => l.code !== 'en').map((l) => l.code as Exclude<(typeof LANGUAGES)[number]['code'], 'en'>);

describe.each(others)('%s', (code) => {
  test.each(['core', 'pages'] as const)('%s has the keys and placeholders of English', async (part) => {
    const theirs = (await CATALOGUES[code][part]()) as Record<string, Message>;
    const ours = english[part];
    expect(Object.keys(theirs).filter((k) => !(k in ours)), 'keys English does not have').toEqual([]);
    expect(Object.keys(ours).filter((k) => !(k in theirs)), 'keys missing').toEqual([]);
    const wrong = Object.keys(ours).filter((k) => k in theirs && placeholders(theirs[k]).join() !== placeholders(ours[k]).join());
    expect(wrong, 'placeholders that differ from English').toEqual([]);
  });

  test.each(['core', 'pages'] as const)('%s has every plural form of the language', async (part) => {
    const theirs = (await CATALOGUES[code][part]()) as Record<string, Message>;
    const needed = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
    for (const [key, m] of Object.entries(english[part])) {
      const t = theirs[key];
      if (typeof m === 'string') {
        expect(typeof t, key).toBe('string');
        continue;
      }
      expect(typeof t, key).toBe('object');
      expect(Object.keys(t).sort(), key).toEqual([...needed].sort());
      for (const form of Object.values(t)) expect(form.trim(), key).not.toBe('');
    }
  });

  test('no text is left empty', async () => {
    const all = { ...(await CATALOGUES[code].core()), ...(await CATALOGUES[code].pages()) } as Record<string, Message>;
    expect(Object.entries(all).filter(([, m]) => typeof m === 'string' && m.trim() === '').map(([k]) => k)).toEqual([]);
  });
});

test('English plural texts have the forms of English', () => {
  for (const [key, m] of Object.entries({ ...enCore, ...enPages } as Record<string, Message>))
    if (typeof m !== 'string') expect(Object.keys(m).sort(), key).toEqual(['one', 'other']);
});

// The modules of the app's own chunk (statically imported from main.tsx) may
// only use texts of the core part: the pages part comes later.
test('the app chunk uses only core texts', () => {
  const src = resolve(dirname(fileURLToPath(import.meta.url)), '..');
  const files = new Set<string>();
  const visit = (file: string) => {
    if (files.has(file)) return;
    files.add(file);
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/^(?:import|export)\s+(?!type\b)[^;]*?from\s+'(\.[^']*)'/gm)) {
      const base = resolve(dirname(file), m[1]);
      const found = [`${base}.ts`, `${base}.tsx`, join(base, 'index.ts')].find((f) => existsSync(f));
      if (found && !relative(src, found).startsWith('i18n')) visit(found);
    }
  };
  visit(join(src, 'main.tsx'));
  const used = new Set<string>();
  for (const f of files) for (const m of readFileSync(f, 'utf8').matchAll(/'([a-zA-Z-]+(?:\.[a-zA-Z0-9-]+)+)'/g)) used.add(m[1]);
  const inPages = [...used].filter((k) => k in enPages);
  expect(inPages, 'texts of the app chunk that are in en/pages.ts (move them to en/core.ts)').toEqual([]);
  expect(files.size).toBeGreaterThan(10);
});
