// A component whose code is a separate chunk, fetched the first time it is shown.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Alert, Spinner } from '../components/ui';
import { loadPageTexts, pageTextsLoaded, t, tx } from '../i18n';

/** `label`: what the component is, in the active language; `preloaded`: the component when it is in the first chunk already (it is then drawn at once). */
export function lazy<P extends object>(loadChunk: () => Promise<ComponentType<P>>, label: () => string, preloaded?: ComponentType<P>): ComponentType<P> {
  let chunk: ComponentType<P> | undefined = preloaded;
  // The texts of the pages come apart from their chunks (see i18n): a page
  // outside the app's chunk is drawn once both are here.
  const ready = () => (chunk && (preloaded || pageTextsLoaded()) ? chunk : undefined);
  const load = () =>
    Promise.all([
      chunk ??
        loadChunk().then((c) => {
          chunk = c;
          return c;
        }),
      preloaded ? undefined : loadPageTexts(),
    ]).then(([c]) => c);
  return function Lazy(props: P) {
    const [C, setC] = useState<ComponentType<P> | undefined>(ready);
    const [error, setError] = useState<string>();
    // Asked for in the first render, not after the first paint.
    const [loading] = useState(() => (C ? undefined : load()));
    useEffect(() => {
      loading?.then(
        (c) => setC(() => c),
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
  };
}
