// The texts of the app in the user's language. English is the source; its
// texts of the app's shell and first pages come with the app, the rest is a
// chunk fetched with the first page that is not in the app's own chunk.
// Every other language is two chunks of its own (core.ts and pages.ts), so a
// user pays only for the language used. A text is looked up by key with
// t(key, params): "{name}" in it is replaced by params.name (numbers are
// written the language's way), and a text with forms per plural category
// (one, few, many, other) takes the form Intl.PluralRules picks for
// params.count.
import type { ComponentChild } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import enCore from './en/core';
import type enPages from './en/pages';

export type CoreKey = keyof typeof enCore;
export type PagesKey = keyof typeof enPages;
export type Key = CoreKey | PagesKey;
export type PluralForms = Partial<Record<Intl.LDMLPluralRule, string>> & { other: string };
export type Message = string | PluralForms;
/** The two parts of another language: every key of English's part, nothing else. */
export type CoreCatalogue = Record<CoreKey, Message>;
export type PagesCatalogue = Record<PagesKey, Message>;
type Params = Record<string, string | number>;
type Messages = Partial<Record<Key, Message>>;

/** The languages to choose from, each named in itself. */
export const LANGUAGES = [
  { code: 'en', name: 'English' },
  { code: 'de', name: 'Deutsch' },
  { code: 'es', name: 'Español' },
  { code: 'fr', name: 'Français' },
  { code: 'ru', name: 'Русский' },
  { code: 'zh-CN', name: '简体中文' },
] as const;
export type Lang = (typeof LANGUAGES)[number]['code'];

const first = <T>(m: { default: T }) => m.default;
export const CATALOGUES: Record<Lang, { core: () => Promise<CoreCatalogue>; pages: () => Promise<PagesCatalogue> }> = {
  en: { core: async () => enCore, pages: () => import('./en/pages').then(first) },
  de: { core: () => import('./de/core').then(first), pages: () => import('./de/pages').then(first) },
  es: { core: () => import('./es/core').then(first), pages: () => import('./es/pages').then(first) },
  fr: { core: () => import('./fr/core').then(first), pages: () => import('./fr/pages').then(first) },
  ru: { core: () => import('./ru/core').then(first), pages: () => import('./ru/pages').then(first) },
  'zh-CN': { core: () => import('./zh-CN/core').then(first), pages: () => import('./zh-CN/pages').then(first) },
};

const STORAGE_KEY = 'bk-lang';

let lang: Lang = 'en';
let messages: Messages = enCore;
// English's own texts, for a key the active language lacks.
let english: Messages = enCore;
// Whether the pages' texts are wanted (a page outside the app's chunk was asked for).
let pagesWanted: Promise<void> | undefined;
let pagesLoaded = false;
let plurals = new Intl.PluralRules('en');
let numbers = new Intl.NumberFormat('en');
const listeners = new Set<(l: Lang) => void>();

/** The active language. */
export const language = (): Lang => lang;

/**
 * The language of a tag ("de-AT", "zh_cn", "FR"): the one of the same tag,
 * else the first whose language part is the same; undefined when none is.
 */
export function matchLanguage(tag: string | null | undefined): Lang | undefined {
  if (!tag) return undefined;
  const want = tag.trim().toLowerCase().replace(/_/g, '-');
  if (want === '' || want === 'auto') return undefined;
  const exact = LANGUAGES.find((l) => l.code.toLowerCase() === want);
  if (exact) return exact.code;
  const base = want.split('-')[0];
  return LANGUAGES.find((l) => l.code.toLowerCase().split('-')[0] === base)?.code;
}

/**
 * The language to show: the user's own choice, else the one the host's
 * interface uses (LuCI on OpenWrt), else the first of the browser's
 * languages that has a catalogue, else English.
 */
export function chooseLanguage(stored: string | null | undefined, host: string | null | undefined, browser: readonly string[]): Lang {
  return matchLanguage(stored) ?? matchLanguage(host) ?? browser.map(matchLanguage).find((l) => l !== undefined) ?? 'en';
}

/** The choice the user made in this browser, if any. */
export function storedLanguage(): Lang | undefined {
  try {
    return matchLanguage(localStorage.getItem(STORAGE_KEY));
  } catch {
    return undefined;
  }
}

/** The host interface's language (LuCI's on OpenWrt) when the user made no choice here: it then comes before the browser's. */
export function hostLanguage(host: string | null | undefined): Lang | undefined {
  return storedLanguage() ? undefined : matchLanguage(host);
}

export function browserLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') return [];
  return navigator.languages?.length ? navigator.languages : navigator.language ? [navigator.language] : [];
}

/** Makes `code` the active language (fetching its texts first); `remember` keeps it as the user's choice. */
export async function setLanguage(code: Lang, remember = false): Promise<void> {
  if (remember) {
    try {
      localStorage.setItem(STORAGE_KEY, code);
    } catch {
      /* private mode: the choice lasts for this page */
    }
  }
  const [core, pages] = await Promise.all([CATALOGUES[code].core(), pagesWanted ? CATALOGUES[code].pages() : undefined]);
  lang = code;
  messages = { ...core, ...pages };
  plurals = new Intl.PluralRules(code);
  numbers = new Intl.NumberFormat(code);
  if (typeof document !== 'undefined') document.documentElement.lang = code;
  listeners.forEach((l) => l(code));
}

/** Whether the texts of the pages are here (loadPageTexts has finished). */
export const pageTextsLoaded = (): boolean => pagesLoaded;

/**
 * Fetches the texts of the pages that are not in the app's own chunk (the
 * active language's and English's); a page's component waits for them.
 */
export function loadPageTexts(): Promise<void> {
  const asked = lang;
  pagesWanted ??= Promise.all([CATALOGUES.en.pages(), CATALOGUES[asked].pages()]).then(([en, own]) => {
    english = { ...enCore, ...en };
    if (lang === asked) messages = { ...messages, ...own };
    pagesLoaded = true;
  });
  return pagesWanted;
}

/** The active language, drawing again when it changes. */
export function useLanguage(): Lang {
  const [l, setL] = useState(lang);
  useEffect(() => {
    listeners.add(setL);
    return () => void listeners.delete(setL);
  }, []);
  return l;
}

function pick(m: Message | undefined, params?: Params): string {
  if (m === undefined) return '';
  if (typeof m === 'string') return m;
  const n = Number(params?.count ?? 0);
  return m[plurals.select(n)] ?? m.other;
}

const PLACEHOLDER = /\{(\w+)\}/g;
const show = (v: string | number) => (typeof v === 'number' ? numbers.format(v) : v);

/** The text of `key` in the active language. */
export function t(key: Key, params?: Params): string {
  const m = pick(messages[key] ?? english[key], params) || key;
  return params ? m.replace(PLACEHOLDER, (all, name: string) => (name in params ? show(params[name]) : all)) : m;
}

/**
 * Like t, where parameters may be elements (a link, a code span inside a
 * sentence); `count` picks the plural form when params.count is an element.
 */
export function tx(key: Key, params: Record<string, ComponentChild>, count?: number): ComponentChild[] {
  const plain: Params = {};
  for (const [k, v] of Object.entries(params)) if (typeof v === 'string' || typeof v === 'number') plain[k] = v;
  if (count !== undefined) plain.count = count;
  const m = pick(messages[key] ?? english[key], plain) || key;
  const out: ComponentChild[] = [];
  let last = 0;
  for (const match of m.matchAll(PLACEHOLDER)) {
    out.push(m.slice(last, match.index));
    const v = params[match[1]];
    out.push(typeof v === 'number' ? numbers.format(v) : v === undefined ? match[0] : v);
    last = match.index! + match[0].length;
  }
  out.push(m.slice(last));
  return out;
}

/** The placeholders of a message, sorted, for checking catalogues against English. */
export function placeholders(m: Message): string[] {
  const texts = typeof m === 'string' ? [m] : Object.values(m);
  return [...new Set(texts.flatMap((s) => [...(s ?? '').matchAll(PLACEHOLDER)].map((x) => x[1])))].sort();
}
