import { describe, expect, test } from 'vitest';
import { plainError } from './errors';

describe('plainError', () => {
  const cases: [string, RegExp][] = [
    [
      'Error response from daemon: Get "https://index.docker.io/v1/search?q=nginx&n=25": dial tcp: lookup index.docker.io on 127.0.0.53:53: server misbehaving',
      /cannot resolve its name/,
    ],
    ['open /srv/berth-keeper/compose/web/compose.yaml: no such file or directory', /no compose file/],
    ['driver failed programming external connectivity on endpoint x: Bind for 0.0.0.0:8080 failed: port is already allocated', /already in use/],
    ['No such image: 127.0.0.1:5000/app:v2', /not on this host/],
    ['failed to create shim task: OCI runtime create failed: runc create failed: unable to start container process: exec: "nope": executable file not found in $PATH: unknown', /does not exist in the image/],
    ['docker compose plugin is not available', /Compose plugin is not installed/],
  ];
  for (const [raw, want] of cases) {
    test(raw.slice(0, 60), () => {
      const p = plainError(raw);
      expect(p.plain).toBe(true);
      expect(p.text).toMatch(want);
      expect(p.text.length).toBeLessThan(120);
    });
  }
  test('an unknown failure keeps its own text', () => {
    expect(plainError('something odd')).toEqual({ text: 'something odd', plain: false });
  });
});
