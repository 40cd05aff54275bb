// Whether the Docker Engine answers, polled for the whole app while the page
// is visible: every 15 s while it is up, every 5 s while it is down.
import { useEffect, useState } from 'preact/hooks';
import { get } from './api';

export interface EngineState {
  /** undefined until the first answer */
  running?: boolean;
  /** the server's message when /status itself failed */
  error?: string;
  checkedAt?: number;
}

let state: EngineState = {};
const listeners = new Set<(s: EngineState) => void>();
let timer: number | undefined;
let inflight = false;

function publish(s: EngineState): void {
  state = s;
  listeners.forEach((l) => l(state));
}

/** Asks /status now (and restarts the timer). */
export async function checkEngine(): Promise<void> {
  if (inflight) return;
  inflight = true;
  window.clearTimeout(timer);
  try {
    const data = await get<{ running: boolean }>('status');
    publish({ running: !!data?.running, checkedAt: Date.now() });
  } catch (e) {
    publish({ running: false, error: (e as Error).message, checkedAt: Date.now() });
  } finally {
    inflight = false;
    schedule();
  }
}

function schedule(): void {
  window.clearTimeout(timer);
  if (document.visibilityState === 'hidden' || listeners.size === 0) return;
  timer = window.setTimeout(checkEngine, state.running ? 15000 : 5000);
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') window.clearTimeout(timer);
  else if (listeners.size > 0) checkEngine();
});

export function useEngine(): EngineState {
  const [s, set] = useState(state);
  useEffect(() => {
    listeners.add(set);
    if (state.checkedAt === undefined) checkEngine();
    else schedule();
    return () => void listeners.delete(set);
  }, []);
  return s;
}
