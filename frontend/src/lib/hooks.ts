// Data loading for pages: fetch, keep the last good value, refresh on a timer
// only while the page is visible, and run actions without double submits.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { takePrefetched } from './prefetch';

export function usePageVisible(): boolean {
  const [visible, setVisible] = useState(document.visibilityState !== 'hidden');
  useEffect(() => {
    const on = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', on);
    return () => document.removeEventListener('visibilitychange', on);
  }, []);
  return visible;
}

export interface Resource<T> {
  data: T | undefined;
  error: Error | undefined;
  loading: boolean;
  reload: () => Promise<void>;
}

/**
 * Loads with `fetcher` when `key` changes and, when `intervalMs` is set,
 * again that long after each answer while the page is visible. A failed
 * refresh keeps the last data and sets `error`.
 */
export function useResource<T>(fetcher: (signal: AbortSignal) => Promise<T>, key: string, intervalMs = 0): Resource<T> {
  const [state, setState] = useState<{ data?: T; error?: Error; loading: boolean; key: string }>({ loading: true, key });
  const visible = usePageVisible();
  const fetcherRef = useRef(fetcher);
  fetcherRef.current = fetcher;
  const controller = useRef<AbortController | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const keyRef = useRef(key);
  keyRef.current = key;

  const load = useCallback(async () => {
    controller.current?.abort();
    window.clearTimeout(timer.current);
    const c = new AbortController();
    controller.current = c;
    const k = keyRef.current;
    setState((s) => (s.key === k ? { ...s, loading: true } : { loading: true, key: k }));
    try {
      const data = await (takePrefetched<T>(k) ?? fetcherRef.current(c.signal));
      if (c.signal.aborted) return;
      setState({ data, error: undefined, loading: false, key: k });
    } catch (e) {
      if (c.signal.aborted || (e as Error).name === 'AbortError') return;
      setState((s) => ({ ...(s.key === k ? s : { key: k }), error: e as Error, loading: false }));
    }
  }, []);

  useEffect(() => {
    if (!visible) {
      controller.current?.abort();
      window.clearTimeout(timer.current);
      return;
    }
    load();
    return () => {
      controller.current?.abort();
      window.clearTimeout(timer.current);
    };
  }, [key, visible, load]);

  useEffect(() => {
    if (!intervalMs || !visible || state.loading) return;
    timer.current = window.setTimeout(load, intervalMs);
    return () => window.clearTimeout(timer.current);
  }, [state, intervalMs, visible, load]);

  if (state.key !== key) return { data: undefined, error: undefined, loading: true, reload: load };
  return { data: state.data, error: state.error, loading: state.loading, reload: load };
}

/**
 * Wraps an async action: `busy` while it runs, and a second call while it runs
 * is ignored. Errors go to `onError` (the toast area by default).
 */
export function useAction<A extends unknown[]>(
  fn: (...args: A) => Promise<unknown>,
  onError?: (e: Error) => void,
): [(...args: A) => Promise<boolean>, boolean] {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);
  const run = useCallback(
    async (...args: A) => {
      if (running.current) return false;
      running.current = true;
      setBusy(true);
      try {
        await fn(...args);
        return true;
      } catch (e) {
        (onError ?? defaultError)(e as Error);
        return false;
      } finally {
        running.current = false;
        if (mounted.current) setBusy(false);
      }
    },
    [fn, onError],
  );
  return [run, busy];
}

let defaultError: (e: Error) => void = (e) => console.error(e);
export function setDefaultErrorHandler(h: (e: Error) => void): void {
  defaultError = h;
}
