import { describe, expect, test } from 'vitest';
import { failureText, type TaskLine } from './task';

const line = (sequence: number, text: string, stream = 'stderr'): TaskLine => ({ taskId: 't', sequence, line: text, stream, timestamp: '' });

describe('failureText', () => {
  const lines = [line(1, 'Pulling app ...'), line(2, 'ERROR: manifest unknown  '), line(3, 'done', 'stdout'), line(4, '   ')];
  test.each([
    [undefined, lines, undefined],
    ['', lines, ''],
    // An exit status alone: the last complaint on standard error goes first.
    ['exit status 1', lines, 'ERROR: manifest unknown (exit status 1)'],
    ['exit status 1', [line(1, 'all fine', 'stdout')], 'exit status 1'],
    ['exit status 17', [], 'exit status 17'],
    // A failure with words of its own is kept as it is.
    ['signal: killed', lines, 'signal: killed'],
    ['compose project web: .env is a symbolic link, which is not followed', lines, 'compose project web: .env is a symbolic link, which is not followed'],
  ])('%s', (error, given, want) => {
    expect(failureText(error, given)).toBe(want);
  });
});
