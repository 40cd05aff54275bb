import { describe, expect, it } from 'vitest';
import { Ring } from './ring';

describe('Ring', () => {
  it.each([
    [3, 0, []],
    [3, 2, [0, 1]],
    [3, 3, [0, 1, 2]],
    [3, 4, [1, 2, 3]],
    [3, 10, [7, 8, 9]],
    [1, 5, [4]],
  ])('capacity %i after %i pushes keeps the newest', (capacity, pushes, want) => {
    const r = new Ring<number>(capacity);
    for (let i = 0; i < pushes; i++) r.push(i);
    expect(r.toArray()).toEqual(want);
    expect(r.length).toBe(want.length);
    expect(r.pushed).toBe(pushes);
    expect(r.dropped).toBe(pushes - want.length);
    want.forEach((v, i) => expect(r.at(i)).toBe(v));
    expect(r.at(-1)).toBeUndefined();
    expect(r.at(want.length)).toBeUndefined();
  });

  it('stays at its capacity through a long stream and starts over after clear', () => {
    const r = new Ring<string>(10000);
    for (let i = 0; i < 100000; i++) r.push(`line ${i}`);
    expect(r.length).toBe(10000);
    expect(r.at(0)).toBe('line 90000');
    expect(r.at(9999)).toBe('line 99999');
    r.clear();
    expect(r.length).toBe(0);
    expect(r.dropped).toBe(0);
    r.push('again');
    expect(r.toArray()).toEqual(['again']);
  });

  it('refuses a capacity that is not a positive whole number', () => {
    for (const c of [0, -1, 1.5, NaN]) expect(() => new Ring(c)).toThrow(RangeError);
  });
});
