import { describe, expect, it, vi } from 'vitest';
import { fileNameOf, formatAge, formatClockTime, formatDuration, previewText, shownFileName } from './format';

describe('formatDuration', () => {
  it.each([
    [500, '1 s'],
    [1_499, '1 s'],
    [1_500, '2 s'],
    [42_000, '42 s'],
    [59_499, '59 s'],
    [59_500, '1 m 0 s'],
    [187_000, '3 m 7 s'],
    [3_599_499, '59 m 59 s'],
    [3_600_000, '1 h 0 m'],
    [3_900_000, '1 h 5 m'],
    [0, null],
    [null, null],
    [undefined, null],
  ])('%s ms reads %s', (ms, expected) => {
    expect(formatDuration(ms)).toBe(expected);
  });
});

describe('formatAge', () => {
  const now = Date.UTC(2026, 0, 20, 12, 0, 0);
  it.each([
    [now + 5_000, 'Just now'],
    [now, 'Just now'],
    [now - 59_999, 'Just now'],
    [now - 60_000, '1m ago'],
    [now - 59 * 60_000, '59m ago'],
    [now - 3_600_000, '1h ago'],
    [now - 23.9 * 3_600_000, '23h ago'],
    [now - 24 * 3_600_000, '1d ago'],
    [now - 6.9 * 86_400_000, '6d ago'],
  ])('created at %s reads %s', (createdAt, expected) => {
    expect(formatAge(createdAt, now)).toBe(expected);
  });

  it('shows only the time of day from 7 days on', () => {
    const createdAt = now - 8 * 86_400_000;
    expect(formatAge(createdAt, now)).toBe(formatClockTime(createdAt));
  });
});

describe('formatClockTime', () => {
  it('shows hour, minute and second with two digits', () => {
    expect(formatClockTime(Date.UTC(2026, 0, 1, 3, 4, 5))).toMatch(/\b\d{2}:04:05\b/);
  });

  it.each([[NaN], [null], [undefined], [8.64e15 + 1]])('reads "Recently" for %s', (value) => {
    expect(formatClockTime(value)).toBe('Recently');
  });

  it('reads "Recently" and logs when formatting throws', () => {
    const spy = vi.spyOn(Date.prototype, 'toLocaleTimeString').mockImplementation(() => {
      throw new RangeError('bad locale');
    });
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(formatClockTime(0)).toBe('Recently');
    expect(log).toHaveBeenCalledWith('Error formatting timestamp:', expect.any(RangeError));
    spy.mockRestore();
    log.mockRestore();
  });
});

describe('previewText', () => {
  const exactly150 = 'a'.repeat(150);
  it.each([
    ['short text', 'short text'],
    [exactly150, exactly150],
    ['a'.repeat(151), `${'a'.repeat(150)}…`],
    [`${'b'.repeat(148)}  tail`, `${'b'.repeat(148)}…`],
    [`${'😀'.repeat(151)}`, `${'😀'.repeat(150)}…`],
  ])('preview of a %#', (text, expected) => {
    expect(previewText(text)).toBe(expected);
  });
});

describe('file names of picked paths', () => {
  it.each([
    ['/home/me/My Recordings/Team Calls/meeting.m4a', 'meeting.m4a'],
    ['C:\\Users\\me\\Audio Files\\meeting.m4a', 'meeting.m4a'],
    ['  /tmp/a.wav  ', 'a.wav'],
    ['/tmp/folder/', 'folder'],
    ['', null],
    ['   ', null],
  ])('%j gives %j', (path, expected) => {
    expect(fileNameOf(path)).toBe(expected);
    expect(shownFileName(path)).toBe(expected ?? 'No file selected');
  });
});
