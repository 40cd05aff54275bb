// Data loading for pages: fetch, keep the last good value, refresh on a timer
// only while the page is visible, and run actions without double submits.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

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
      const data = await fetcherRef.current(c.signal);
      if (c.signal.aborted) return;
      setState({ data, error: undefined, loading: false, key: k });
    } catch (e) {
      if (c.signal.aborted || (e as Error).name === 'AbortError') return;
      setState((s) => ({ ...(s.key === k ? s : { key: k }), error: e as Error, loading: false }));
    }
  }, []);

  // A layout effect: the request starts (or the prefetched one is taken) with
  // the first render rather than after the first paint.
  useLayoutEffect(() => {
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
 * A form's submit: `busy` while it runs (a second submit is ignored), and the
 * server's error text in `error`. `submit` resolves true when `fn` succeeded.
 */
export function useSubmit(): {
  busy: boolean;
  error: string | undefined;
  setError: (message: string | undefined) => void;
  submit: (fn: () => Promise<unknown>) => Promise<boolean>;
} {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const running = useRef(false);
  const submit = useCallback(async (fn: () => Promise<unknown>) => {
    if (running.current) return false;
    running.current = true;
    setBusy(true);
    setError(undefined);
    try {
      await fn();
      return true;
    } catch (e) {
      setError((e as Error).message);
      return false;
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return { busy, error, setError, submit };
}
