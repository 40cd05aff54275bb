import { describe, expect, it, test } from 'vitest';
import { applyPullEvent, layerFraction, layerRow, newPullView, pullReference, tagOverruled, type PullEventPayload, type PullLayer, type PullView } from './pull';

const layer = (id: string, status: string, current = 0, total = 0): PullLayer => ({ id, status, current, total, complete: false });

// A progress event as the server sends it: the message's own id and status, and the whole layer map.
function progress(id: string, status: string, layers: PullLayer[]): [string, PullEventPayload] {
  return ['progress', { id, status, layers: Object.fromEntries(layers.map((l) => [l.id, l])) }];
}

function run(events: [string, PullEventPayload][]): PullView[] {
  const views: PullView[] = [];
  let v = newPullView();
  for (const [name, payload] of events) {
    v = applyPullEvent(v, name, payload);
    views.push(v);
  }
  return views;
}

describe('layerFraction', () => {
  it.each([
    ['Waiting', 0, 0, 0],
    ['Pulling fs layer', 0, 0, 0],
    ['Downloading', 50, 200, 0.125],
    ['Downloading', 300, 200, 0.5],
    ['Verifying Checksum', 0, 0, 0.5],
    ['Download complete', 0, 0, 0.5],
    ['Extracting', 100, 200, 0.75],
    ['Extracting', 0, 0, 0.5],
    ['Pull complete', 0, 0, 1],
    ['  already EXISTS ', 0, 0, 1],
  ])('%s %i/%i → %f', (status, current, total, want) => {
    expect(layerFraction(status, current, total)).toBeCloseTo(want);
  });
});

describe('applyPullEvent', () => {
  // The shape of a real pull of a three-layer image whose base layer exists.
  const pull: [string, PullEventPayload][] = [
    progress('latest', 'Pulling from bk-test/layered', [layer('latest', 'Pulling from bk-test/layered')]),
    progress('aaa', 'Already exists', [layer('latest', 'Pulling from bk-test/layered'), layer('aaa', 'Already exists')]),
    progress('bbb', 'Pulling fs layer', [layer('aaa', 'Already exists'), layer('bbb', 'Pulling fs layer'), layer('ccc', 'Pulling fs layer')]),
    progress('bbb', 'Downloading', [layer('aaa', 'Already exists'), layer('bbb', 'Downloading', 100, 400), layer('ccc', 'Pulling fs layer')]),
    progress('bbb', 'Download complete', [layer('aaa', 'Already exists'), layer('bbb', 'Download complete'), layer('ccc', 'Pulling fs layer')]),
    progress('ccc', 'Downloading', [layer('aaa', 'Already exists'), layer('bbb', 'Download complete'), layer('ccc', 'Downloading', 10, 10)]),
    progress('bbb', 'Extracting', [layer('aaa', 'Already exists'), layer('bbb', 'Extracting', 200, 400), layer('ccc', 'Download complete')]),
    progress('bbb', 'Pull complete', [layer('aaa', 'Already exists'), layer('bbb', 'Pull complete'), layer('ccc', 'Download complete')]),
    progress('ccc', 'Pull complete', [layer('aaa', 'Already exists'), layer('bbb', 'Pull complete'), layer('ccc', 'Pull complete')]),
    progress('', 'Digest: sha256:123', [layer('aaa', 'Already exists'), layer('bbb', 'Pull complete'), layer('ccc', 'Pull complete')]),
    ['complete', { id: 'reg/app:latest', image: 'reg/app:latest', status: 'complete', layers: {} }],
  ];

  it('keeps one bar per layer in order of appearance, leaving out the tag entry', () => {
    const last = run(pull).at(-1)!;
    expect(last.layers.map((l) => l.id)).toEqual(['aaa', 'bbb', 'ccc']);
    expect(last.layers.every((l) => l.done && l.percent === 100)).toBe(true);
    expect(last.state).toBe('complete');
    expect(last.image).toBe('reg/app:latest');
    expect(last.status).toBe('Digest: sha256:123');
  });

  it('moves the bars forward only once all layers are known, and reaches 100 only at the end', () => {
    const views = run(pull);
    const overall = views.map((v) => v.overall);
    for (let i = 3; i < overall.length; i++) expect(overall[i]).toBeGreaterThanOrEqual(overall[i - 1]);
    expect(overall.slice(0, -1).every((o) => o < 100)).toBe(true);
    expect(overall.at(-1)).toBe(100);
    // Downloading 100 of 400 bytes is an eighth of that layer.
    expect(views[3].layers.find((l) => l.id === 'bbb')!.percent).toBeCloseTo(12.5);
    // The layer stays at half done when its extraction starts at 0 bytes.
    const bbb = views.map((v) => v.layers.find((l) => l.id === 'bbb')?.percent ?? 0);
    for (let i = 1; i < bbb.length; i++) expect(bbb[i]).toBeGreaterThanOrEqual(bbb[i - 1]);
    expect(views[6].overall).toBeCloseTo((100 + 75 + 50) / 3);
  });

  it('collects the Engine error messages and marks the pull failed even when it then completes', () => {
    const views = run([
      progress('aaa', 'Downloading', [layer('aaa', 'Downloading', 1, 2)]),
      ['error', { id: '', status: '', error: 'unauthorized: authentication required', layers: { aaa: layer('aaa', 'Downloading', 1, 2) } }],
      ['complete', { id: 'x', image: 'x', status: 'complete', layers: {} }],
    ]);
    expect(views[1].errors).toEqual(['unauthorized: authentication required']);
    expect(views[1].state).toBe('running');
    expect(views[2].state).toBe('failed');
  });

  it('ends the pull as failed on the final error event of a refused pull', () => {
    const [v] = run([['error', { message: 'Error response from daemon: manifest unknown' }]]);
    expect(v.state).toBe('failed');
    expect(v.errors).toEqual(['Error response from daemon: manifest unknown']);
    expect(v.layers).toEqual([]);
  });

  it('does not change the view it was given', () => {
    const before = newPullView();
    const copy = structuredClone(before);
    applyPullEvent(before, ...pull[3]);
    expect(before).toEqual(copy);
  });
});

describe('pullReference', () => {
  const cases: [string, string, string][] = [
    ['alpine', '', 'alpine:latest'],
    ['alpine', '3.20', 'alpine:3.20'],
    ['nginx:1.27', '', 'nginx:1.27'],
    ['nginx:1.27', '1.26', 'nginx:1.27'],
    ['127.0.0.1:5000/app', 'v2', '127.0.0.1:5000/app:v2'],
    ['127.0.0.1:5000/app', '', '127.0.0.1:5000/app:latest'],
    ['127.0.0.1:5000/app:v1', 'v2', '127.0.0.1:5000/app:v1'],
    ['registry.example.com:443/team/app', ' 1.0 ', 'registry.example.com:443/team/app:1.0'],
    ['app@sha256:abcd', 'v2', 'app@sha256:abcd'],
    ['  ', 'v2', ''],
  ];
  for (const [image, tag, want] of cases) {
    test(`${JSON.stringify(image)} + ${JSON.stringify(tag)} → ${want}`, () => {
      expect(pullReference(image, tag)).toBe(want);
    });
  }
  test('a tag in the image text overrules the Tag field, a port does not', () => {
    expect(tagOverruled('nginx:1.27', '1.26')).toBe(true);
    expect(tagOverruled('127.0.0.1:5000/app', 'v2')).toBe(false);
    expect(tagOverruled('nginx', '')).toBe(false);
  });
});

describe('layerRow', () => {
  const mb = (n: number) => `${Math.round(n / 1e6)} MB`;
  const bar = (status: string, current: number, total: number, percent = 0, done = false) => ({ id: 'x', status, current, total, percent, done });
  test.each([
    // The row of the review: 148 of 150 MB downloaded; the bar is not at 49 % (half of the download).
    [bar('Downloading', 148e6, 150e6, 49.3), 98.67, 'Downloading 148 MB / 150 MB (98%)'],
    [bar('Extracting', 30e6, 150e6, 60), 20, 'Extracting 30 MB / 150 MB (20%)'],
    [bar('Download complete', 0, 0, 50), 100, 'Download complete'],
    [bar('Waiting', 0, 0), 0, 'Waiting'],
    [bar('Pull complete', 0, 0, 100, true), 100, 'Pull complete'],
  ])('%j', (l, value, text) => {
    const row = layerRow(l, mb);
    expect(row.value).toBeCloseTo(value, 1);
    expect(row.text).toBe(text);
    // The percent the text names is the bar's.
    const named = /\((\d+)%\)/.exec(row.text);
    if (named) expect(Number(named[1])).toBe(Math.floor(row.value));
  });
});
