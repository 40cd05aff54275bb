import { describe, expect, test } from 'vitest';
import { bulkCounts, bulkPlan, runBulk, type BulkTarget } from './bulk';

const t = (name: string, status: string): BulkTarget => ({ id: `${name}-id`, name, status });
const targets = [t('web', 'running'), t('db', 'exited'), t('cache', 'paused'), t('job', 'created')];

describe('bulkPlan', () => {
  test.each([
    ['stop', ['stop', 'not running', 'stop', 'not running']],
    ['start', ['already running', 'start', 'paused: resume it instead', 'start']],
    ['restart', ['restart', 'start (restart of a stopped container)', 'restart', 'start (restart of a stopped container)']],
    ['remove', ['stop and remove (forced)', 'remove', 'stop and remove (forced)', 'remove']],
  ] as const)('%s', (action, whats) => {
    const plan = bulkPlan(action, targets);
    expect(plan.map((s) => s.what)).toEqual(whats);
    for (const s of plan) expect(s.state === 'skipped').toBe(s.request === undefined);
  });

  test('requests', () => {
    const [web, db] = bulkPlan('remove', targets);
    expect(web.request).toEqual({ method: 'DELETE', path: 'containers/web-id', query: { force: 'true' } });
    expect(db.request).toEqual({ method: 'DELETE', path: 'containers/db-id' });
    expect(bulkPlan('stop', [t('a/b', 'running')])[0].request!.path).toBe('containers/a%2Fb-id/stop');
  });
});

test('runBulk runs every pending step, keeps failures, never more than `parallel` at once', async () => {
  const steps = bulkPlan('stop', Array.from({ length: 10 }, (_, i) => t(`c${i}`, i === 9 ? 'exited' : 'running')));
  let running = 0;
  let most = 0;
  const seen: string[] = [];
  const final = await runBulk(
    steps,
    async (req) => {
      running++;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 5));
      running--;
      seen.push(req.path);
      if (req.path.includes('c3')) throw new Error('No such container: c3');
    },
    () => undefined,
    3,
  );
  expect(most).toBe(3);
  expect(seen).toHaveLength(9);
  expect(bulkCounts(final)).toEqual({ pending: 0, running: 0, done: 8, failed: 1, skipped: 1 });
  expect(final[3]).toMatchObject({ state: 'failed', error: 'No such container: c3' });
});
