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

/** `error` when the text speaks of an error or a failure, else nothing. */
export function classifyProgress(message: string, userPieces: readonly string[] = []): ProgressKind {
  const text = withoutUserText(message, userPieces).toLowerCase();
  return text.includes('error') || text.includes('failed') ? 'error' : null;
}
