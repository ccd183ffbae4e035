import { describe, expect, it } from 'vitest';
import cases from './blank-text-cases.json';
import { isBlank } from './blank';

// A case's text as the page receives it: "text", or "bytes" (hex pairs separated by spaces, for
// bytes that are not UTF-8) decoded with U+FFFD in place of what is not UTF-8, as the back end
// sends them.
function received(c: { text?: string; bytes?: string }): string {
  if (c.bytes !== undefined) return new TextDecoder().decode(Uint8Array.from(c.bytes.split(' '), (pair) => parseInt(pair, 16)));
  if (c.text === undefined) throw new Error('a case needs "text" or "bytes"');
  return c.text;
}

// The same cases the back end's tests read.
describe('isBlank', () => {
  it.each(cases.map((c) => [c.name, received(c), c.blank] as const))('%s', (_, text, blank) => {
    expect(isBlank(text)).toBe(blank);
  });
});
