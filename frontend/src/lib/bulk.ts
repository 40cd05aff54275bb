// Actions on many containers at once: what each selected container would
// get (or why it is skipped), and a runner that works through them a few at a
// time, reporting each item's progress.

export type BulkAction = 'start' | 'stop' | 'restart' | 'remove';

export interface BulkTarget {
  id: string;
  name: string;
  status: string;
}

export type StepState = 'pending' | 'running' | 'done' | 'failed' | 'skipped';

export interface BulkStep {
  target: BulkTarget;
  /** What is done to it ("stop", "force remove"), or why it is skipped. */
  what: string;
  state: StepState;
  /** The server's message of a failure. */
  error?: string;
  /** The request: method and path under the API; none for a skipped item. */
  request?: { method: 'POST' | 'DELETE'; path: string; query?: Record<string, string> };
}

const LIVE = new Set(['running', 'paused', 'restarting']);

/** One step per target, in the order given. */
export function bulkPlan(action: BulkAction, targets: BulkTarget[]): BulkStep[] {
  return targets.map((target) => {
    const path = `containers/${encodeURIComponent(target.id)}`;
    const live = LIVE.has(target.status);
    const step = (what: string, request?: BulkStep['request']): BulkStep => ({ target, what, state: request ? 'pending' : 'skipped', request });
    switch (action) {
      case 'start':
        return target.status === 'running' || target.status === 'restarting'
          ? step('already running')
          : target.status === 'paused'
            ? step('paused: resume it instead')
            : step('start', { method: 'POST', path: `${path}/start` });
      case 'stop':
        return live ? step('stop', { method: 'POST', path: `${path}/stop` }) : step('not running');
      case 'restart':
        return step(live ? 'restart' : 'start (restart of a stopped container)', { method: 'POST', path: `${path}/restart` });
      case 'remove':
        return live
          ? step('stop and remove (forced)', { method: 'DELETE', path, query: { force: 'true' } })
          : step('remove', { method: 'DELETE', path });
    }
  });
}

/** How many steps are in each state. */
export function bulkCounts(steps: BulkStep[]): Record<StepState, number> {
  const c: Record<StepState, number> = { pending: 0, running: 0, done: 0, failed: 0, skipped: 0 };
  for (const s of steps) c[s.state]++;
  return c;
}

/**
 * Runs the pending steps, at most `parallel` at once; `update` gets the
 * whole list after every change. A failure is kept with its message and does
 * not stop the others.
 */
export async function runBulk(
  steps: BulkStep[],
  send: (req: NonNullable<BulkStep['request']>) => Promise<unknown>,
  update: (steps: BulkStep[]) => void,
  parallel = 4,
): Promise<BulkStep[]> {
  let list = steps.slice();
  const set = (i: number, patch: Partial<BulkStep>) => {
    list = list.slice();
    list[i] = { ...list[i], ...patch };
    update(list);
  };
  const queue = list.map((s, i) => (s.state === 'pending' ? i : -1)).filter((i) => i >= 0);
  async function worker() {
    for (let i = queue.shift(); i !== undefined; i = queue.shift()) {
      set(i, { state: 'running' });
      try {
        await send(list[i].request!);
        set(i, { state: 'done' });
      } catch (e) {
        set(i, { state: 'failed', error: (e as Error).message });
      }
    }
  }
  await Promise.all(Array.from({ length: Math.max(1, parallel) }, worker));
  return list;
}
