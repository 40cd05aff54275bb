// What a list page keeps in its address (filter, sort, view) and how its rows
// are sorted: the same rules for every list.
import { useState } from 'preact/hooks';
import { byName } from './format';

export interface SortSpec {
  key: string;
  desc: boolean;
}

/** "name" → ascending by name, "-created" → descending by created; an unknown key gives `fallback`. */
export function parseSort(text: string | null | undefined, keys: string[], fallback: SortSpec): SortSpec {
  if (!text) return fallback;
  const desc = text.startsWith('-');
  const key = desc ? text.slice(1) : text;
  return keys.includes(key) ? { key, desc } : fallback;
}

export function sortText(s: SortSpec): string {
  return `${s.desc ? '-' : ''}${s.key}`;
}

export type SortValue = string | number | boolean | undefined | null;

/** Compares sort values: numbers as numbers, texts as people sort names; absent values last either way. */
export function compareValues(a: SortValue, b: SortValue): number {
  const absent = (v: SortValue) => v === undefined || v === null || v === '';
  if (absent(a) || absent(b)) return absent(a) === absent(b) ? 0 : absent(a) ? 1 : -1;
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  if (typeof a === 'boolean' && typeof b === 'boolean') return Number(a) - Number(b);
  return byName(String(a), String(b));
}

/** A sorted copy (stable: equal rows keep their order); absent values stay last also when descending. */
export function sortRows<T>(rows: readonly T[], value: (row: T) => SortValue, desc: boolean): T[] {
  const absent = (v: SortValue) => v === undefined || v === null || v === '';
  return rows
    .map((row, i) => ({ row, i, v: value(row) }))
    .sort((x, y) => {
      if (absent(x.v) || absent(y.v)) return compareValues(x.v, y.v) || x.i - y.i;
      return (desc ? -compareValues(x.v, y.v) : compareValues(x.v, y.v)) || x.i - y.i;
    })
    .map((x) => x.row);
}

/** Whether any of the row's texts holds the filter text (case aside); an empty filter takes every row. */
export function matchesFilter(texts: (string | undefined | null)[], filter: string): boolean {
  const needle = filter.trim().toLowerCase();
  if (!needle) return true;
  return texts.some((t) => !!t && t.toLowerCase().includes(needle));
}

export function readParam(name: string): string {
  return new URLSearchParams(location.search).get(name) ?? '';
}

/** Sets (or, with '' or undefined, removes) query parameters of the address without a new history entry. */
export function writeParams(patch: Record<string, string | undefined>): void {
  const p = new URLSearchParams(location.search);
  for (const [k, v] of Object.entries(patch)) {
    if (v) p.set(k, v);
    else p.delete(k);
  }
  const search = p.toString();
  history.replaceState(history.state, '', location.pathname + (search ? `?${search}` : '') + location.hash);
}

/** A text kept in the address's query under `name`. */
export function useParam(name: string): [string, (v: string) => void] {
  const [value, setValue] = useState(() => readParam(name));
  return [
    value,
    (v: string) => {
      setValue(v);
      writeParams({ [name]: v });
    },
  ];
}
