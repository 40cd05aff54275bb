// Numbers and times as people read them.

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

/** 1536 → "1.50 KiB": powers of 1024, labelled as such, everywhere in the app. */
export function bytes(n: number | undefined | null): string {
  if (n === undefined || n === null || !Number.isFinite(n)) return '–';
  let v = Math.abs(n);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const text = u === 0 ? String(Math.round(v)) : v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2);
  return `${n < 0 ? '-' : ''}${text} ${UNITS[u]}`;
}

export function percent(n: number | undefined | null, digits = 1): string {
  if (n === undefined || n === null || !Number.isFinite(n)) return '–';
  return `${n.toFixed(digits)}%`;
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
  return rtf.format(Math.round(s / div[unit]), unit);
}
const rtf = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });

// One formatter for all (toLocaleString builds a new one on every call, which
// shows in long lists).
const dtf = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });

export function dateTime(t: number | string | undefined | null): string {
  const d = toDate(t);
  return d ? dtf.format(d) : '–';
}

/** Compares names as people sort them (numbers in order, case aside). */
export const byName = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }).compare;

export function shortId(id: string | undefined): string {
  if (!id) return '';
  return id.replace(/^sha256:/, '').slice(0, 12);
}

/** "1 volume", "3 volumes". */
export function count(n: number, word: string): string {
  return `${n.toLocaleString()} ${word}${n === 1 ? '' : 's'}`;
}

/** Tick steps for an axis of bytes: powers of two, so that ticks fall on whole KiB, MiB, GiB. */
export const BINARY_STEPS: number[] = Array.from({ length: 51 }, (_, i) => 2 ** i);
