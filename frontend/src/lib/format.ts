// Numbers and times as people read them, written the active language's way.
import { language } from '../i18n';

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

// One formatter of each kind per language (toLocaleString builds a new one
// on every call, which shows in long lists).
const cache = new Map<string, unknown>();
function cached<T>(name: string, make: (lang: string) => T): T {
  const key = `${language()}:${name}`;
  let f = cache.get(key) as T | undefined;
  if (f === undefined) {
    f = make(language());
    cache.set(key, f);
  }
  return f;
}
const fixed = (digits: number) =>
  cached(`fixed${digits}`, (l) => new Intl.NumberFormat(l, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false }));

/** 1536 → "1.50 KiB": powers of 1024, labelled as such, everywhere in the app. */
export function bytes(n: number | undefined | null): string {
  if (n === undefined || n === null || !Number.isFinite(n)) return '–';
  let v = Math.abs(n);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = u === 0 || v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${n < 0 ? '-' : ''}${fixed(digits).format(u === 0 ? Math.round(v) : v)} ${UNITS[u]}`;
}

/** 12.345 → "12.3%"; `trim` leaves out zeros at the end ("12%" rather than "12.0%"). */
export function percent(n: number | undefined | null, digits = 1, trim = false): string {
  if (n === undefined || n === null || !Number.isFinite(n)) return '–';
  const min = trim ? 0 : digits;
  return cached(`percent${min}-${digits}`, (l) => new Intl.NumberFormat(l, { style: 'percent', minimumFractionDigits: min, maximumFractionDigits: digits })).format(n / 100);
}

/** A count: 12345 → "12,345" (in English). */
export function number(n: number | undefined | null): string {
  if (n === undefined || n === null || !Number.isFinite(n)) return '–';
  return cached('number', (l) => new Intl.NumberFormat(l)).format(n);
}

/** Seconds since the epoch or an RFC 3339 text → a Date, or null when absent. */
export function toDate(t: number | string | undefined | null): Date | null {
  if (t === undefined || t === null || t === '' || t === 0) return null;
  const d = typeof t === 'number' ? new Date(t * 1000) : new Date(t);
  if (Number.isNaN(d.getTime()) || d.getUTCFullYear() <= 1) return null;
  return d;
}

/** "3 minutes ago", "in 2 hours". */
export function relative(t: number | string | undefined | null, now = Date.now()): string {
  const d = toDate(t);
  if (!d) return '–';
  const s = Math.round((d.getTime() - now) / 1000);
  const abs = Math.abs(s);
  const steps: [number, Intl.RelativeTimeFormatUnit][] = [
    [60, 'second'],
    [3600, 'minute'],
    [86400, 'hour'],
    [86400 * 30, 'day'],
    [86400 * 365, 'month'],
    [Infinity, 'year'],
  ];
  const div: Record<string, number> = { second: 1, minute: 60, hour: 3600, day: 86400, month: 86400 * 30, year: 86400 * 365 };
  const unit = steps.find(([limit]) => abs < limit)![1];
  return cached('relative', (l) => new Intl.RelativeTimeFormat(l, { numeric: 'auto' })).format(Math.round(s / div[unit]), unit);
}

export function dateTime(t: number | string | undefined | null): string {
  const d = toDate(t);
  return d ? cached('dateTime', (l) => new Intl.DateTimeFormat(l, { dateStyle: 'medium', timeStyle: 'medium' })).format(d) : '–';
}

/** The time of day of a moment (milliseconds since the epoch or a Date). */
export function time(t: number | Date): string {
  return cached('time', (l) => new Intl.DateTimeFormat(l, { timeStyle: 'medium' })).format(t);
}

/** Compares names as people sort them (numbers in order, case aside). */
export const byName = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }).compare;

export function shortId(id: string | undefined): string {
  if (!id) return '';
  return id.replace(/^sha256:/, '').slice(0, 12);
}

/** Tick steps for an axis of bytes: powers of two, so that ticks fall on whole KiB, MiB, GiB. */
export const BINARY_STEPS: number[] = Array.from({ length: 51 }, (_, i) => 2 ** i);
