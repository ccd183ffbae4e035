import { describe, expect, it } from 'vitest';
import cases from './blank-text-cases.json';
import { isBlank } from './blank';

// The same cases the back end's tests read.
describe('isBlank', () => {
  it.each(cases.map((c) => [c.name, c.text, c.blank] as const))('%s', (_, text, blank) => {
    expect(isBlank(text)).toBe(blank);
  });
});
