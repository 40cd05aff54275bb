// Turns the events of an image pull stream into what the pull panel shows:
// one bar per layer, in the order the layers appeared, and an overall bar.
//
// A layer's bar covers its download as the first half and its extraction as
// the second, and never moves back, so the overall bar (the mean of the layer
// bars) only grows once the Engine has named all layers. The Engine's own per-message figures jump between the
// download and the extraction of each layer, which makes a poor progress bar.

export interface PullLayer {
  id: string;
  status: string;
  current: number;
  total: number;
  complete: boolean;
}

/** Payload of "progress", "error" (Engine message) and "complete" events. */
export interface PullEventPayload {
  id?: string;
  image?: string;
  status?: string;
  layers?: Record<string, PullLayer> | null;
  error?: string;
  /** Set instead of the fields above when the pull itself failed. */
  message?: string;
}

export interface LayerBar {
  id: string;
  status: string;
  current: number;
  total: number;
  /** 0..100 over download and extraction, never decreasing: the layer's share of the overall bar. */
  percent: number;
  done: boolean;
}

/**
 * What a layer's row shows: the bar and its text from the same figures. While
 * a step with byte counts runs (download, extraction) the bar is that step's
 * share, current / total, and the text names the step, the bytes and that
 * share; otherwise the bar is full when the layer is done and empty before.
 */
export interface LayerRow {
  value: number;
  text: string;
}

export function layerRow(l: LayerBar, format: (n: number) => string): LayerRow {
  if (l.done) return { value: 100, text: l.status || 'Pull complete' };
  if (l.total > 0) {
    const value = Math.min(100, Math.max(0, (l.current / l.total) * 100));
    return { value, text: `${l.status} ${format(Math.min(l.current, l.total))} / ${format(l.total)} (${Math.floor(value)}%)` };
  }
  const s = l.status.trim().toLowerCase();
  return { value: s === 'download complete' || s === 'verifying checksum' ? 100 : 0, text: l.status };
}

export type PullState = 'running' | 'complete' | 'failed';

export interface PullView {
  layers: LayerBar[];
  overall: number;
  /** The latest message about the whole image (digest, final status). */
  status: string;
  errors: string[];
  state: PullState;
  image: string;
}

export function newPullView(): PullView {
  return { layers: [], overall: 0, status: '', errors: [], state: 'running', image: '' };
}

// How far along a layer is, 0..1, from its latest status and byte counts.
export function layerFraction(status: string, current: number, total: number): number {
  const s = status.trim().toLowerCase();
  const share = total > 0 ? Math.min(1, Math.max(0, current / total)) : 0;
  if (s === 'pull complete' || s === 'already exists') return 1;
  if (s.startsWith('extracting')) return 0.5 + 0.5 * share;
  if (s === 'download complete' || s === 'verifying checksum') return 0.5;
  if (s.startsWith('downloading')) return 0.5 * share;
  return 0;
}

// Entries that carry the tag rather than a layer ("Pulling from repo" under the id "latest").
function isLayer(layer: PullLayer): boolean {
  return !(layer.status ?? '').startsWith('Pulling from');
}

// The mean of the layer bars; 100 only once the pull has completed. (It can
// fall when the Engine announces more layers, which it does at the start.)
function overall(layers: LayerBar[]): number {
  if (layers.length === 0) return 0;
  return Math.min(99, layers.reduce((sum, l) => sum + l.percent, 0) / layers.length);
}

/** The view after one more event; the given view is not changed. */
export function applyPullEvent(view: PullView, name: string, payload: PullEventPayload): PullView {
  const next: PullView = { ...view, layers: view.layers.slice(), errors: view.errors.slice() };
  if (name === 'error' && payload.layers === undefined) {
    next.errors.push(payload.message || payload.error || 'the pull failed');
    next.state = 'failed';
    return next;
  }
  const index = new Map(next.layers.map((l, i) => [l.id, i]));
  for (const layer of Object.values(payload.layers ?? {})) {
    if (!layer || !isLayer(layer)) continue;
    const fraction = layerFraction(layer.status ?? '', layer.current ?? 0, layer.total ?? 0);
    const i = index.get(layer.id);
    const prev = i === undefined ? undefined : next.layers[i];
    const percent = Math.max(prev?.percent ?? 0, fraction * 100);
    const bar: LayerBar = {
      id: layer.id,
      status: layer.status ?? '',
      current: layer.current ?? 0,
      total: layer.total ?? 0,
      percent,
      done: percent >= 100,
    };
    if (i === undefined) {
      index.set(layer.id, next.layers.length);
      next.layers.push(bar);
    } else {
      next.layers[i] = bar;
    }
  }
  if (!payload.id && payload.status) next.status = payload.status;
  if (name === 'error') next.errors.push(payload.error || payload.message || 'the Engine reported an error');
  if (name === 'complete') {
    next.layers = next.layers.map((l) => ({ ...l, percent: 100, done: true }));
    next.image = payload.image ?? '';
    next.state = next.errors.length > 0 ? 'failed' : 'complete';
    next.overall = 100;
    return next;
  }
  next.overall = overall(next.layers);
  return next;
}

/**
 * The full reference a pull of `image` with the Tag field `tag` fetches. The
 * tag belongs to the last path component only, so that a registry address
 * with a port (127.0.0.1:5000/app) still takes the tag; a reference that
 * already names a tag or a digest keeps it. Without either, "latest".
 */
export function pullReference(image: string, tag = ''): string {
  const name = image.trim();
  const t = tag.trim();
  if (!name) return '';
  if (name.includes('@')) return name;
  const last = name.slice(name.lastIndexOf('/') + 1);
  if (last.includes(':')) return name;
  return `${name}:${t || 'latest'}`;
}

/** Whether the Tag field is overruled by a tag or digest in the image text. */
export function tagOverruled(image: string, tag: string): boolean {
  return tag.trim() !== '' && pullReference(image, tag) !== `${image.trim()}:${tag.trim()}`;
}
