// A component whose code is a separate chunk, fetched the first time it is shown.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Alert, Spinner } from '../components/ui';
import { loadPageTexts, t, tx } from '../i18n';

/** `label`: what the component is, in the active language; `preloaded`: the component when it is in the first chunk already (it is then drawn at once). */
export type LazyComponent<P> = ComponentType<P> & { preload: () => Promise<void> };

export function lazy<P extends object>(loadChunk: () => Promise<ComponentType<P>>, label: () => string, preloaded?: ComponentType<P>): LazyComponent<P> {
  let loaded: ComponentType<P> | undefined = preloaded;
  // A chunk's texts come apart from it (see i18n): it is drawn once both are here.
  const load = () => Promise.all([loadChunk(), loadPageTexts()]).then(([c]) => c);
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
        <Alert title={t('lazy.failed', { what: label() })}>
          {error} {tx('lazy.reload', { link: <a href={location.href}>{t('lazy.reloadLink')}</a> })}
        </Alert>
      );
    return C ? <C {...props} /> : <Spinner label={t('lazy.loading', { what: label() })} />;
  }, { preload });
}
