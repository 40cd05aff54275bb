// Data a page is about to ask for, requested as soon as the app's script
// runs, before the first render: on a fresh load or a reload the request then
// overlaps with drawing the app instead of following it.

const pending = new Map<string, { promise: Promise<unknown>; at: number }>();
const FRESH_MS = 3000;

/** Starts loading `key` now; the page's first load of that key takes the answer. */
export function prefetch<T>(key: string, load: () => Promise<T>): void {
  const promise = load();
  promise.catch(() => undefined);
  pending.set(key, { promise, at: Date.now() });
}

/** A prefetched answer for `key`, once, when it is recent. */
export function takePrefetched<T>(key: string): Promise<T> | undefined {
  const p = pending.get(key);
  pending.delete(key);
  if (!p || Date.now() - p.at > FRESH_MS) return undefined;
  return p.promise as Promise<T>;
}
