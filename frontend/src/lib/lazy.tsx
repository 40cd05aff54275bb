// A component whose code is a separate chunk, fetched the first time it is shown.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Alert, Spinner } from '../components/ui';

/** `preloaded`: the component when it is in the first chunk already (it is then drawn at once). */
export type LazyComponent<P> = ComponentType<P> & { preload: () => Promise<void> };

export function lazy<P extends object>(load: () => Promise<ComponentType<P>>, label: string, preloaded?: ComponentType<P>): LazyComponent<P> {
  let loaded: ComponentType<P> | undefined = preloaded;
  /** Fetches the chunk ahead of time; the component then draws at once. */
  const preload = () =>
    load().then(
      (c) => {
        loaded = c;
      },
      () => undefined,
    );
  return Object.assign(function Lazy(props: P) {
    const [C, setC] = useState<ComponentType<P> | undefined>(() => loaded);
    const [error, setError] = useState<string>();
    useEffect(() => {
      if (C) return;
      load().then(
        (c) => {
          loaded = c;
          setC(() => c);
        },
        (e) => setError((e as Error).message),
      );
    }, []);
    if (error)
      return (
        <Alert title={`Could not load the ${label}.`}>
          {error} When berth-keeper was updated since this page was opened, <a href={location.href}>reloading the page</a> helps.
        </Alert>
      );
    return C ? <C {...props} /> : <Spinner label={`Loading the ${label}`} />;
  }, { preload });
}
