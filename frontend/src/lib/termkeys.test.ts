import { describe, expect, test } from 'vitest';
import { keyBytes, withCtrl } from './termkeys';

describe('keyBytes', () => {
  test.each([
    ['esc', {}, '\x1b'],
    ['tab', {}, '\t'],
    ['up', {}, '\x1b[A'],
    ['down', {}, '\x1b[B'],
    ['right', {}, '\x1b[C'],
    ['left', {}, '\x1b[D'],
    ['up', { appCursor: true }, '\x1bOA'],
    ['left', { appCursor: true }, '\x1bOD'],
    ['right', { ctrl: true }, '\x1b[1;5C'],
  ] as const)('%s %j', (key, opts, want) => {
    expect(keyBytes(key, opts)).toBe(want);
  });
});

describe('withCtrl', () => {
  test.each([
    ['c', '\x03'],
    ['C', '\x03'],
    ['d', '\x04'],
    ['a', '\x01'],
    ['z', '\x1a'],
    ['[', '\x1b'],
    ['\\', '\x1c'],
    ['@', '\x00'],
    [' ', '\x00'],
    ['?', '\x7f'],
    ['1', '1'],
    ['cx', '\x03x'],
    ['', ''],
  ])('%j', (input, want) => {
    expect(withCtrl(input)).toBe(want);
  });
});
