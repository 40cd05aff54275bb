import { describe, expect, test } from 'vitest';
import { compareValues, matchesFilter, parseSort, sortRows, sortText } from './listview';

describe('sort in the address', () => {
  test.each([
    ['name', { key: 'name', desc: false }],
    ['-created', { key: 'created', desc: true }],
    ['-nope', { key: 'name', desc: false }],
    ['', { key: 'name', desc: false }],
  ])('%s', (text, want) => {
    const s = parseSort(text, ['name', 'created'], { key: 'name', desc: false });
    expect(s).toEqual(want);
    if (text && !text.includes('nope')) expect(sortText(s)).toBe(text);
  });
});

describe('sortRows', () => {
  const rows = [
    { n: 'web10', size: 5 },
    { n: 'web2', size: undefined },
    { n: 'Api', size: 30 },
    { n: 'db', size: 5 },
  ];
  test('names as people sort them, both ways', () => {
    expect(sortRows(rows, (r) => r.n, false).map((r) => r.n)).toEqual(['Api', 'db', 'web2', 'web10']);
    expect(sortRows(rows, (r) => r.n, true).map((r) => r.n)).toEqual(['web10', 'web2', 'db', 'Api']);
  });
  test('numbers as numbers, stable, absent last also descending', () => {
    expect(sortRows(rows, (r) => r.size, false).map((r) => r.n)).toEqual(['web10', 'db', 'Api', 'web2']);
    expect(sortRows(rows, (r) => r.size, true).map((r) => r.n)).toEqual(['Api', 'web10', 'db', 'web2']);
  });
  test('compareValues', () => {
    expect(compareValues(2, 10)).toBeLessThan(0);
    expect(compareValues('2', '10')).toBeLessThan(0);
    expect(compareValues(undefined, 1)).toBeGreaterThan(0);
  });
});

test('matchesFilter', () => {
  expect(matchesFilter(['Web', undefined], 'we')).toBe(true);
  expect(matchesFilter(['web'], '  ')).toBe(true);
  expect(matchesFilter(['web', null], 'db')).toBe(false);
});
