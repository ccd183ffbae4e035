/** The page's warm-up status and its update rule. */
import { withoutUserText } from './progress';

export type WarmupState = 'idle' | 'warming' | 'ready' | 'error';

export interface WarmupStatus {
  state: WarmupState;
  message: string;
  progress: number | null;
}

export const INITIAL_WARMUP: WarmupStatus = { state: 'idle', message: 'Sherpa warm-up pending...', progress: null };
export const READY_RECORD = { message: 'Sherpa model ready.', progress: 100, state: 'ready' } as const;

const STATES: readonly WarmupState[] = ['idle', 'warming', 'ready', 'error'];

function clampProgress(value: unknown): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  return Math.min(100, Math.max(0, Math.floor(value + 0.5)));
}

/**
 * Applies one warm-up input (a progress text or a {message, progress, state} record).
 * `userPieces` are texts of the user's own (the running import's path and file name) that must
 * not decide the state.
 */
export function applyWarmupUpdate(current: WarmupStatus, input: unknown, userPieces: readonly string[] = []): WarmupStatus {
  let message = '';
  let requested: WarmupState | null = null;
  let incoming: unknown = undefined;
  if (typeof input === 'string') {
    message = input;
  } else if (input && typeof input === 'object') {
    const record = input as { message?: unknown; progress?: unknown; state?: unknown };
    message = typeof record.message === 'string' ? record.message : '';
    requested = STATES.includes(record.state as WarmupState) ? (record.state as WarmupState) : null;
    incoming = record.progress;
  } else {
    return current;
  }
  if (!message && requested === null && incoming === undefined) return current;

  const next: WarmupStatus = { ...current };
  if (message) next.message = message;

  let state = current.state;
  if (requested) {
    state = requested;
  } else {
    const lower = withoutUserText(message, userPieces).toLowerCase();
    if (lower.includes('sherpa') || lower.includes('model') || lower.includes('warm-up')) {
      if (lower.includes('preparing') || lower.includes('download')) state = 'warming';
      else if (lower.includes('ready') && current.state !== 'warming') state = 'ready';
      else if (lower.includes('failed') || lower.includes('warm-up failed') || lower.includes('error')) state = 'error';
    }
  }

  const progress = state === 'error' ? null : state === 'ready' ? 100 : clampProgress(incoming);
  if (state === 'error' || state === 'ready' || progress !== null) next.progress = progress;
  if (state === 'idle' && next.progress !== null) state = 'warming';
  next.state = state;
  return next;
}
