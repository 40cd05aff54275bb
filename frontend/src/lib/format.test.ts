import { describe, expect, test } from 'vitest';
import { BINARY_STEPS, bytes } from './format';

describe('bytes', () => {
  const cases: [number, string][] = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.50 KiB'],
    [150 * 1024 * 1024, '150 MiB'],
    [148 * 1024 * 1024, '148 MiB'],
    [5.5 * 1024 ** 3, '5.50 GiB'],
    [-2048, '-2.00 KiB'],
  ];
  for (const [n, want] of cases) test(`${n} → ${want}`, () => expect(bytes(n)).toBe(want));
  test('every unit says it is binary', () => {
    for (let k = 1; k <= 5; k++) expect(bytes(1024 ** k)).toMatch(/^1\.00 [KMGTP]iB$/);
  });
  test('axis steps fall on whole binary units', () => {
    for (const unit of [1024, 1024 ** 2, 1024 ** 3]) expect(BINARY_STEPS).toContain(unit);
    expect(bytes(BINARY_STEPS[21])).toBe('2.00 MiB');
  });
});
