// The figures of all running containers as the server streams them
// (GET stats/stream, a "stats" event every 2 seconds): one stream per page
// while it is visible, opened again a few seconds after it breaks.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { ApiError, stream } from './api';
import { usePageVisible, type Resource } from './hooks';
import type { DockerStats } from './types';
import { t } from '../i18n';

const RETRY_MS = 3000;

export function useStatsStream(enabled: boolean): Resource<DockerStats> {
  const visible = usePageVisible();
  const [state, setState] = useState<{ data?: DockerStats; error?: Error; loading: boolean }>({ loading: true });
  const [round, setRound] = useState(0);
  const reload = useCallback(async () => setRound((r) => r + 1), []);

  useEffect(() => {
    if (!enabled || !visible) return;
    const ctl = new AbortController();
    let timer = 0;
    const open = async () => {
      try {
        await stream('stats/stream', {
          signal: ctl.signal,
          onEvent: (name, data) => {
            if (name === 'stats') setState({ data: JSON.parse(data) as DockerStats, loading: false });
            else if (name === 'error') {
              const message = (JSON.parse(data) as { message?: string }).message ?? t('stats.failed');
              setState((s) => ({ ...s, error: new ApiError(message, 500), loading: false }));
            }
          },
        });
      } catch (e) {
        if (ctl.signal.aborted || (e as Error).name === 'AbortError') return;
        setState((s) => ({ ...s, error: e as Error, loading: false }));
      }
      if (!ctl.signal.aborted) timer = window.setTimeout(open, RETRY_MS);
    };
    open();
    return () => {
      ctl.abort();
      window.clearTimeout(timer);
    };
  }, [enabled, visible, round]);

  return { data: state.data, error: state.error, loading: state.loading, reload };
}
