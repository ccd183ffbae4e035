/** Reading the plain progress texts of "transcription-progress". */

export type ProgressKind = 'error' | null;

export interface WarmupRecord {
  message?: unknown;
  progress?: unknown;
  state?: unknown;
}

export type ProgressPayload = string | WarmupRecord | null | undefined;

/** The message of a progress payload: the text itself, or the record's "message". */
export function progressMessage(payload: unknown): string {
  if (typeof payload === 'string') return payload;
  if (payload && typeof payload === 'object' && typeof (payload as WarmupRecord).message === 'string') {
    return (payload as WarmupRecord).message as string;
  }
  return '';
}

/**
 * Removes the user's own words (the running import's path and file name) from a progress text,
 * so that a file called "error-log.mp3" or "model-notes.wav" is not read as an error or a model
 * message. The longest pieces go first, so the path is removed before its file name.
 */
export function withoutUserText(message: string, pieces: readonly string[]): string {
  let text = message;
  const sorted = [...pieces].filter((piece) => piece.length > 0).sort((a, b) => b.length - a.length);
  for (const piece of sorted) {
    text = text.split(piece).join(' ');
  }
  return text;
}

/** The notes a dictation's stop sends beside its text: a copy or a history save that failed. */
export const COPY_FAILED_NOTE = 'Could not copy to the clipboard: ';
export const NOT_SAVED_NOTE = 'Not saved to history: ';

export interface StopNote {
  note: 'copy' | 'history';
  reason: string;
}

/** The stop note a progress text is, or null. */
export function stopNote(message: string): StopNote | null {
  if (message.startsWith(COPY_FAILED_NOTE)) return { note: 'copy', reason: message.slice(COPY_FAILED_NOTE.length) };
  if (message.startsWith(NOT_SAVED_NOTE)) return { note: 'history', reason: message.slice(NOT_SAVED_NOTE.length) };
  return null;
}

/**
 * `error` when the text speaks of an error or a failure, else nothing. A stop note is not an
 * error, whatever its reason says: the stop goes on and delivers its text.
 */
export function classifyProgress(message: string, userPieces: readonly string[] = []): ProgressKind {
  if (stopNote(message)) return null;
  const text = withoutUserText(message, userPieces).toLowerCase();
  return text.includes('error') || text.includes('failed') ? 'error' : null;
}
