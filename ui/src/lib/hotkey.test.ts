import { describe, expect, it } from 'vitest';
import {
  describePress,
  INITIAL_HOTKEY,
  keyLabel,
  mergeSaveAnswer,
  mergeStatusAnswer,
  mergeStatusEvent,
  pressOutcome,
  releaseOutcome,
  TEXT_NEED_MODIFIER,
  TEXT_UNSUPPORTED,
  type HotkeyInfo,
  type KeyPress,
} from './hotkey';

const NONE = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };
const press = (code: string, held: Partial<typeof NONE>, repeat = false): KeyPress => ({ ...NONE, ...held, code, repeat });

describe('shortcut text and page label of a key press', () => {
  it.each<[string, Partial<typeof NONE>, string, string]>([
    ['KeyK', { ctrlKey: true, shiftKey: true }, 'CTRL+SHIFT+KeyK', 'Ctrl + Shift + K'],
    // Modifiers always in the order Ctrl, Alt, Shift, Super, whatever was pressed first.
    ['Digit1', { metaKey: true, altKey: true }, 'ALT+SUPER+Digit1', 'Alt + Super + 1'],
    ['KeyA', { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }, 'CTRL+ALT+SHIFT+SUPER+KeyA', 'Ctrl + Alt + Shift + Super + A'],
    ['Space', { ctrlKey: true }, 'CTRL+Space', 'Ctrl + Space'],
    ['ArrowUp', { ctrlKey: true }, 'CTRL+ArrowUp', 'Ctrl + Arrow ↑'],
    ['ArrowDown', { altKey: true }, 'ALT+ArrowDown', 'Alt + Arrow ↓'],
    ['ArrowLeft', { altKey: true }, 'ALT+ArrowLeft', 'Alt + Arrow ←'],
    ['ArrowRight', { altKey: true }, 'ALT+ArrowRight', 'Alt + Arrow →'],
    ['NumpadAdd', { ctrlKey: true }, 'CTRL+NumpadAdd', 'Ctrl + Num Add'],
    ['Numpad7', { ctrlKey: true }, 'CTRL+Numpad7', 'Ctrl + Num 7'],
    ['F5', { shiftKey: true }, 'SHIFT+F5', 'Shift + F5'],
    ['PageUp', { ctrlKey: true }, 'CTRL+PageUp', 'Ctrl + PageUp'],
    ['Backquote', { ctrlKey: true }, 'CTRL+Backquote', 'Ctrl + `'],
    ['Backslash', { ctrlKey: true }, 'CTRL+Backslash', 'Ctrl + \\'],
  ])('%s with %o', (code, held, combo, label) => {
    expect(describePress({ ...NONE, ...held, code })).toEqual({ combo, label });
  });

  it.each([
    ['Numpad', 'Numpad'],
    ['Minus', '-'],
    ['Equal', '='],
    ['BracketLeft', '['],
    ['BracketRight', ']'],
    ['Semicolon', ';'],
    ['Quote', "'"],
    ['Comma', ','],
    ['Period', '.'],
    ['Slash', '/'],
    ['Enter', 'Enter'],
    ['Tab', 'Tab'],
    ['Backspace', 'Backspace'],
    ['Escape', 'Escape'],
    ['IntlBackslash', 'IntlBackslash'],
    // Only a single letter or digit after the prefix is shortened.
    ['Keyboard', 'Keyboard'],
    ['Digit10', 'Digit10'],
  ])('key label of %s is %s', (code, label) => {
    expect(keyLabel(code)).toBe(label);
  });
});

describe('capture outcome of a key press', () => {
  it.each<[string, KeyPress, ReturnType<typeof pressOutcome>]>([
    ['a key without a modifier', press('KeyK', {}), { kind: 'error', message: TEXT_NEED_MODIFIER }],
    ['a bare Escape press (the release ends the capture)', press('Escape', {}), { kind: 'error', message: TEXT_NEED_MODIFIER }],
    ['an automatic repeat', press('KeyK', { ctrlKey: true }, true), { kind: 'ignore' }],
    ['a repeat without modifier', press('KeyK', {}, true), { kind: 'ignore' }],
    ['Escape with a modifier', press('Escape', { ctrlKey: true }), { kind: 'cancel' }],
    ['only Control', press('ControlLeft', { ctrlKey: true }), { kind: 'error', message: TEXT_UNSUPPORTED }],
    ['Control then Shift', press('ShiftRight', { ctrlKey: true, shiftKey: true }), { kind: 'error', message: TEXT_UNSUPPORTED }],
    ['only Super', press('MetaLeft', { metaKey: true }), { kind: 'error', message: TEXT_UNSUPPORTED }],
    ['Alt alone', press('AltRight', { altKey: true }), { kind: 'error', message: TEXT_UNSUPPORTED }],
    ['an event without a code', press('', { ctrlKey: true }), { kind: 'error', message: TEXT_UNSUPPORTED }],
    ['Control with K', press('KeyK', { ctrlKey: true }), { kind: 'captured', draft: { combo: 'CTRL+KeyK', label: 'Ctrl + K' } }],
  ])('%s', (_, event, outcome) => {
    expect(pressOutcome(event)).toEqual(outcome);
  });

  it.each([
    ['Escape', 'cancel'],
    ['KeyK', 'ignore'],
    ['ControlLeft', 'ignore'],
  ])('release of %s: %s', (code, kind) => {
    expect(releaseOutcome(code).kind).toBe(kind);
  });
});

describe('merging shortcut statuses', () => {
  const base: HotkeyInfo = { ...INITIAL_HOTKEY, lastTriggered: 42 };
  type Merge = (info: HotkeyInfo, payload: unknown) => HotkeyInfo;
  it.each<[string, Merge, unknown, Partial<HotkeyInfo>]>([
    ['answer: all fields', mergeStatusAnswer, { ok: false, message: 'Failed', accelerator: ' Alt + K ' }, { ok: false, message: 'Failed', accelerator: 'Alt + K' }],
    ['answer: blank label keeps the old one', mergeStatusAnswer, { ok: true, message: 'x', accelerator: '  ' }, { ok: true, message: 'x', accelerator: 'Ctrl + Space' }],
    ['answer: missing fields change nothing', mergeStatusAnswer, {}, {}],
    ['event: ok missing counts as true', mergeStatusEvent, { message: 'm', accelerator: null }, { ok: true, message: 'm' }],
    ['event: explicit false', mergeStatusEvent, { ok: false, message: '', accelerator: null }, { ok: false, message: 'Ctrl + Space hotkey ready' }],
    ['event: not an object', mergeStatusEvent, null, { ok: true, message: 'Ctrl + Space hotkey ready' }],
  ])('%s', (_, merge, payload, changed) => {
    expect(merge(base, payload)).toEqual({ ...base, ...changed });
  });

  it('a save answer without a label shows the captured label', () => {
    const draft = { combo: 'CTRL+ArrowUp', label: 'Ctrl + Arrow ↑' };
    expect(mergeSaveAnswer(base, { ok: true, message: '', accelerator: '' }, draft)).toEqual({ ...base, accelerator: 'Ctrl + Arrow ↑' });
    expect(mergeSaveAnswer(base, { ok: true, message: 'Ctrl + Arrow Up hotkey ready', accelerator: 'Ctrl + Arrow Up' }, draft)).toEqual({
      ...base,
      message: 'Ctrl + Arrow Up hotkey ready',
      accelerator: 'Ctrl + Arrow Up',
    });
  });
});
