// The clean-up by kind: what each kind would remove now, and the request
// that removes only the kinds the user chose.
import { shortId } from './format';
import type { Container, Image, Network, Volume } from './types';

export type PruneKind = 'containers' | 'images' | 'networks' | 'volumes';
export const PRUNE_KINDS: PruneKind[] = ['containers', 'images', 'networks', 'volumes'];

export type PrunePlan = Record<PruneKind, string[]>;

const BUILTIN_NETWORKS = new Set(['bridge', 'host', 'none']);
const LIVE = new Set(['running', 'paused', 'restarting']);

/** What the Engine counts as unused, by kind, named as the lists name it. */
export function prunePlan(containers: Container[], images: Image[], networks: Network[], volumes: Volume[]): PrunePlan {
  const usedImages = new Set(containers.map((c) => c.imageId));
  // Networks with a container on them (the network list itself leaves those out).
  const liveNetworks = new Set(containers.filter((c) => LIVE.has(c.status)).flatMap((c) => c.networks ?? []));
  return {
    containers: containers.filter((c) => !LIVE.has(c.status)).map((c) => c.name || shortId(c.id)),
    images: images
      .filter((i) => (i.repoTags ?? []).filter((t) => t !== '<none>:<none>').length === 0 && !usedImages.has(i.id))
      .map((i) => shortId(i.id)),
    networks: networks
      .filter((n) => !BUILTIN_NETWORKS.has(n.name) && !liveNetworks.has(n.name) && Object.keys(n.containers ?? {}).length === 0)
      .map((n) => n.name),
    volumes: volumes.filter((v) => !v.usedBy || v.usedBy.length === 0).map((v) => v.name),
  };
}

/** The `kinds` query of POST system/prune: the chosen kinds in the Engine's order; undefined when none is chosen. */
export function pruneKindsQuery(chosen: Iterable<PruneKind>): string | undefined {
  const set = new Set(chosen);
  const list = PRUNE_KINDS.filter((k) => set.has(k));
  return list.length ? list.join(',') : undefined;
}
