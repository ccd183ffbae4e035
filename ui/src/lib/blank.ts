/**
 * Blank texts, drawn where the back end draws the line: a text is blank when it holds nothing but
 * Unicode's White_Space characters (U+0085 among them, U+FEFF not; JavaScript's `\s` differs on
 * both). The back end copies and saves only texts that are not blank, so the page must agree
 * with it; both sides are tested with blank-text-cases.json. Bytes that are not UTF-8 are never
 * white space: the back end sends them as U+FFFD, which is not blank here either.
 */
const BLANK = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/;

export function isBlank(text: string): boolean {
  return BLANK.test(text);
}
