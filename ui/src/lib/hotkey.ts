/** Shortcut texts, page labels and the rules of capturing a new shortcut from key presses. */

export interface HotkeyInfo {
  ok: boolean;
  message: string;
  accelerator: string;
  lastTriggered: number | null;
}

export const INITIAL_HOTKEY: HotkeyInfo = {
  ok: true,
  message: 'Awaiting hotkey registration...',
  accelerator: 'Ctrl + Space',
  lastTriggered: null,
};

export interface HotkeyDraft {
  combo: string;
  label: string;
}

/** The parts of a keyboard event the capture reads. */
export interface KeyPress {
  code: string;
  repeat: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const MODIFIERS: ReadonlyArray<{ flag: keyof Pick<KeyPress, 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>; token: string; label: string }> = [
  { flag: 'ctrlKey', token: 'CTRL', label: 'Ctrl' },
  { flag: 'altKey', token: 'ALT', label: 'Alt' },
  { flag: 'shiftKey', token: 'SHIFT', label: 'Shift' },
  { flag: 'metaKey', token: 'SUPER', label: 'Super' },
];

export const MODIFIER_CODES: ReadonlySet<string> = new Set([
  'ControlLeft',
  'ControlRight',
  'ShiftLeft',
  'ShiftRight',
  'AltLeft',
  'AltRight',
  'MetaLeft',
  'MetaRight',
]);

const PUNCTUATION: Readonly<Record<string, string>> = {
  Minus: '-',
  Equal: '=',
  Backquote: '`',
  BracketLeft: '[',
  BracketRight: ']',
  Semicolon: ';',
  Quote: "'",
  Backslash: '\\',
  Comma: ',',
  Period: '.',
  Slash: '/',
};

const ARROWS: Readonly<Record<string, string>> = {
  ArrowUp: 'Arrow ↑',
  ArrowDown: 'Arrow ↓',
  ArrowLeft: 'Arrow ←',
  ArrowRight: 'Arrow →',
};

/** The page's label of one key code ("KeyK" gives "K", "NumpadAdd" gives "Num Add"). */
export function keyLabel(code: string): string {
  if (/^Key[A-Za-z]$/.test(code)) return code.slice(3).toUpperCase();
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (code === 'Numpad') return 'Numpad';
  if (code.startsWith('Numpad')) return `Num ${code.slice(6)}`;
  if (code in PUNCTUATION) return PUNCTUATION[code];
  if (code in ARROWS) return ARROWS[code];
  return code;
}

function heldModifiers(press: Omit<KeyPress, 'code' | 'repeat'>) {
  return MODIFIERS.filter(({ flag }) => press[flag]);
}

/** The shortcut text sent to the back end (CTRL+SHIFT+KeyK) and its page label (Ctrl + Shift + K). */
export function describePress(press: Omit<KeyPress, 'repeat'>): HotkeyDraft {
  const held = heldModifiers(press);
  return {
    combo: [...held.map((m) => m.token), press.code].join('+'),
    label: [...held.map((m) => m.label), keyLabel(press.code)].join(' + '),
  };
}

export const TEXT_NEED_MODIFIER = 'Include Ctrl, Alt, Shift, or Super.';
export const TEXT_UNSUPPORTED = 'Unsupported key. Try letters, numbers, arrows, or function keys.';

export type CaptureOutcome =
  | { kind: 'ignore' }
  | { kind: 'error'; message: string }
  | { kind: 'cancel' }
  | { kind: 'captured'; draft: HotkeyDraft };

/** What a key press during capture does. */
export function pressOutcome(press: KeyPress): CaptureOutcome {
  if (press.repeat) return { kind: 'ignore' };
  if (heldModifiers(press).length === 0) return { kind: 'error', message: TEXT_NEED_MODIFIER };
  if (!press.code) return { kind: 'error', message: TEXT_UNSUPPORTED };
  if (press.code === 'Escape') return { kind: 'cancel' };
  if (MODIFIER_CODES.has(press.code)) return { kind: 'error', message: TEXT_UNSUPPORTED };
  return { kind: 'captured', draft: describePress(press) };
}

/** What a key release during capture does: only Escape ends the capture. */
export function releaseOutcome(code: string): CaptureOutcome {
  return code === 'Escape' ? { kind: 'cancel' } : { kind: 'ignore' };
}

function trimmedLabel(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

function asRecord(value: unknown): Record<string, unknown> {
  return value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
}

/** Merges the answer of `get_hotkey_status`: fields that are present, the label when not blank. */
export function mergeStatusAnswer(info: HotkeyInfo, answer: unknown): HotkeyInfo {
  const status = asRecord(answer);
  return {
    ...info,
    ok: typeof status.ok === 'boolean' ? status.ok : info.ok,
    message: typeof status.message === 'string' ? status.message : info.message,
    accelerator: trimmedLabel(status.accelerator) ?? info.accelerator,
  };
}

/** Merges a "hotkey-status" event: only an explicit false is a failure. */
export function mergeStatusEvent(info: HotkeyInfo, payload: unknown): HotkeyInfo {
  const status = asRecord(payload);
  return {
    ...info,
    ok: status.ok !== false,
    message: typeof status.message === 'string' && status.message !== '' ? status.message : 'Ctrl + Space hotkey ready',
    accelerator: trimmedLabel(status.accelerator) ?? info.accelerator,
  };
}

/** Merges the answer of a successful `set_hotkey`; the draft's label stands in for a blank one. */
export function mergeSaveAnswer(info: HotkeyInfo, answer: unknown, draft: HotkeyDraft): HotkeyInfo {
  const status = asRecord(answer);
  return {
    ...info,
    ok: status.ok !== false,
    accelerator: trimmedLabel(status.accelerator) ?? draft.label,
    message: typeof status.message === 'string' && status.message !== '' ? status.message : info.message,
  };
}
