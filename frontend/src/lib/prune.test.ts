import { describe, expect, test } from 'vitest';
import { prunePlan, pruneKindsQuery } from './prune';
import type { Container, Image, Network, Volume } from './types';

describe('pruneKindsQuery', () => {
  test.each([
    [['networks'], 'networks'],
    [['volumes', 'containers'], 'containers,volumes'],
    [['images', 'volumes', 'networks', 'containers'], 'containers,images,networks,volumes'],
    [[], undefined],
  ] as const)('%j → %s', (kinds, want) => {
    expect(pruneKindsQuery(kinds)).toBe(want);
  });
});

test('prunePlan names only what is unused, per kind', () => {
  const c = (name: string, status: string, imageId: string, networks: string[]) => ({ id: name + '0'.repeat(20), name, status, imageId, networks }) as unknown as Container;
  const containers = [c('web', 'running', 'sha256:aaa', ['front']), c('old', 'exited', 'sha256:bbb', ['back'])];
  const images = [
    { id: 'sha256:aaa', repoTags: null },
    { id: 'sha256:bbb', repoTags: ['<none>:<none>'] },
    { id: 'sha256:ccc', repoTags: ['<none>:<none>'] },
    { id: 'sha256:ddd', repoTags: ['nginx:1'] },
  ] as unknown as Image[];
  const networks = [{ name: 'bridge' }, { name: 'front' }, { name: 'back' }] as unknown as Network[];
  const volumes = [{ name: 'data', usedBy: ['web'] }, { name: 'spare', usedBy: [] }] as unknown as Volume[];
  expect(prunePlan(containers, images, networks, volumes)).toEqual({
    containers: ['old'],
    images: ['ccc'],
    networks: ['back'],
    volumes: ['spare'],
  });
});
