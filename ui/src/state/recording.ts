/** The recording and import state of the console: one record changed only by named actions. */
import { isBlank } from '../lib/blank';
import { COPY_FAILED_NOTE, NOT_SAVED_NOTE, type ProgressKind, type StopNote } from '../lib/progress';

export type Activity =
  | { kind: 'idle' }
  | { kind: 'startingRecording' }
  | { kind: 'recording' }
  | { kind: 'stoppingRecording' }
  | { kind: 'importing'; cancelling: boolean };

export type TranscriptState =
  | { kind: 'empty' }
  | {
      kind: 'content';
      text: string;
      sourceLabel: string;
      copiedToClipboard: boolean;
      updatedAt: number;
      /** Why the back end's copy of this text failed (a dictation's stop). */
      copyError?: string;
      /** Why the history save of this text failed. */
      historyError?: string;
    }
  | { kind: 'error'; message: string; updatedAt: number };

export type ImportHistoryMode = 'save' | 'private';

export interface StopNotes {
  copyError: string | null;
  historyError: string | null;
}

/** The notes of one stop: a window stop by its request id, the shortcut's stop by null. */
export interface HeldStopNotes extends StopNotes {
  stop: number | null;
}

export interface RecordingState {
  activity: Activity;
  transcriptState: TranscriptState;
  importPath: string;
  importHistoryMode: ImportHistoryMode;
  isCopying: boolean;
  /**
   * What the back end told beside the text of each stop still under way (a copy or a history save
   * that failed), kept for that stop until its text or its failure arrives; nothing else drops or
   * moves them. Each window stop holds an entry by its request id from the request to its answer,
   * outdated or not; the shortcut's stop (its text comes on "stop-recording") holds one by null
   * once a note comes for it. See `withStopNote` for which stop a note goes to.
   */
  stopNotes: readonly HeldStopNotes[];
  /** The start, stop, import or recording-state question whose answer may still change the activity. */
  activeRequestId: number | null;
  nextRequestId: number;
}

export interface ImportedTranscriptionResponse {
  text: string;
  copiedToClipboard: boolean;
  savedToHistory: boolean;
  sourceName: string;
  durationMs: number;
  /** Why the history save failed; null (or absent) when no save was attempted or it succeeded. */
  historyError?: string | null;
}

/** A history save's failure as the page says it. */
export function notSavedText(reason: string): string {
  return `${NOT_SAVED_NOTE}${reason || 'Unknown error'}`;
}

/** A copy's failure as the page says it. */
export function copyFailedText(reason: string): string {
  return `${COPY_FAILED_NOTE}${reason || 'Unknown error'}`;
}

/**
 * The notification body of a finished import: saved; not saved because the save failed; no text
 * (nothing to save, whichever mode); private; or not saved for no reason given.
 */
export function importHistoryNote(result: Partial<ImportedTranscriptionResponse> | null, historyMode: ImportHistoryMode): string {
  if (result?.savedToHistory === true) return 'Saved to history.';
  const failure = result?.historyError;
  if (typeof failure === 'string') return notSavedText(failure);
  if (isBlank(typeof result?.text === 'string' ? result.text : '')) return `${EMPTY_TRANSCRIPT_TEXT}.`;
  if (historyMode === 'private') return 'Private mode skipped history.';
  return notSavedText('');
}

/*
 * Request ids. `recordingStartRequested`, `recordingStopRequested`, `importRequested` and
 * `recordingStateCheckRequested` each take the next id (read it from `activeRequestId` after
 * applying them); the answer's action carries it back as `requestId`. An answer changes the
 * activity only while its id is still the active one: a newer request or a "start-recording" /
 * "stop-recording" event from the back end (which says outright what it is doing) makes it stale.
 * A stale successful answer still shows its transcript (the text exists and was saved); a stale
 * failure changes nothing but letting a stop's notes go. Actions without `requestId` come from
 * events and always apply.
 */
export type RecordingAction =
  | { type: 'recordingAlreadyActive' }
  | { type: 'recordingStartRequested' }
  | { type: 'recordingStarted'; requestId?: number }
  | { type: 'recordingStartFailed'; errorMessage: string; nowMs: number; requestId?: number }
  | { type: 'recordingStopRequested' }
  | { type: 'recordingStopped'; text: string; nowMs: number; requestId?: number }
  | { type: 'recordingStopFailed'; errorMessage: string; nowMs: number; requestId?: number }
  | { type: 'recordingErrored'; errorMessage: string; nowMs: number }
  | { type: 'recordingStateCheckRequested' }
  | { type: 'recordingStateChecked'; active: boolean; requestId: number }
  | { type: 'importPathSelected'; path: string }
  | { type: 'importPrivateModeSet'; enabled: boolean }
  | { type: 'importRequested' }
  | { type: 'importSucceeded'; result: Partial<ImportedTranscriptionResponse> | null; nowMs: number; requestId?: number }
  | { type: 'importCancelled'; requestId?: number }
  | { type: 'importFailed'; errorMessage: string; nowMs: number; requestId?: number }
  | { type: 'importCancelRequested' }
  | { type: 'importCancelUnavailable' }
  | { type: 'importCancelFailed'; errorMessage: string }
  | { type: 'copyRequested' }
  | { type: 'copySucceeded'; text: string }
  | { type: 'copyFailed'; errorMessage: string }
  | { type: 'transcriptionCleared' }
  | { type: 'progressResolved'; message: string; kind: ProgressKind }
  | { type: 'partialTranscriptionReceived'; text: string; nowMs: number }
  | { type: 'stopNoteReceived'; note: StopNote };

export const EMPTY_TRANSCRIPT_TEXT = 'No transcription available';
export const MICROPHONE_LABEL = 'Microphone';
export const IMPORTED_AUDIO_LABEL = 'Imported audio';

const NO_STOP_NOTES: StopNotes = { copyError: null, historyError: null };

export const initialRecordingState: RecordingState = {
  activity: { kind: 'idle' },
  transcriptState: { kind: 'empty' },
  importPath: '',
  importHistoryMode: 'save',
  isCopying: false,
  stopNotes: [],
  activeRequestId: null,
  nextRequestId: 1,
};

const IDLE: Activity = { kind: 'idle' };

function content(
  text: string,
  sourceLabel: string,
  copiedToClipboard: boolean,
  updatedAt: number,
  notes: StopNotes = NO_STOP_NOTES,
): TranscriptState {
  return {
    kind: 'content',
    text: text === '' ? EMPTY_TRANSCRIPT_TEXT : text,
    sourceLabel,
    copiedToClipboard,
    updatedAt,
    ...(notes.copyError !== null && { copyError: notes.copyError }),
    ...(notes.historyError !== null && { historyError: notes.historyError }),
  };
}

function errorTranscript(errorMessage: string, updatedAt: number): TranscriptState {
  return { kind: 'error', message: `Error: ${errorMessage}`, updatedAt };
}

/** Whether a dictation's final text was to be copied: the back end copies only a text that is not blank. */
export function isCopiedStopText(text: string): boolean {
  return !isBlank(text);
}

/** Whether an answer with this id (none: an event) may still change the activity. */
export function isCurrentRequest(state: RecordingState, requestId: number | undefined): boolean {
  return requestId === undefined || requestId === state.activeRequestId;
}

function withNewRequest(state: RecordingState, activity: Activity): RecordingState {
  return { ...state, activity, activeRequestId: state.nextRequestId, nextRequestId: state.nextRequestId + 1 };
}

/*
 * The stop a note belongs to. The back end tells a stop's notes before its text, and each stop
 * copies at most once and saves at most once. So a note goes to the earliest window stop still
 * waiting for its answer that has no note of this kind yet; when there is none, to the shortcut's
 * stop (which only copies). The notes themselves carry no stop: when a shortcut stop's copy fails
 * while a window stop whose copy worked still waits for its answer, its note goes to that window stop.
 */
function withStopNote(state: RecordingState, { note, reason }: StopNote): RecordingState {
  const field = note === 'copy' ? 'copyError' : 'historyError';
  const held = state.stopNotes;
  const windowStop = held.findIndex((entry) => entry.stop !== null && entry[field] === null);
  const index = windowStop >= 0 ? windowStop : held.findIndex((entry) => entry.stop === null);
  const stopNotes =
    index < 0 ? [...held, { stop: null, ...NO_STOP_NOTES, [field]: reason }] : held.map((entry, i) => (i === index ? { ...entry, [field]: reason } : entry));
  return { ...state, stopNotes };
}

/** The notes held for a stop (a request id, or null for the shortcut's stop), and the state without them. */
function takeStopNotes(state: RecordingState, stop: number | null): [StopNotes, RecordingState] {
  const entry = state.stopNotes.find((e) => e.stop === stop);
  if (entry === undefined) return [NO_STOP_NOTES, state];
  return [entry, { ...state, stopNotes: state.stopNotes.filter((e) => e !== entry) }];
}

// An answer ends its request: later answers of it (there are none) or of older ones are stale.
function answered(state: RecordingState, requestId: number | undefined): RecordingState {
  return requestId === undefined ? state : { ...state, activeRequestId: null };
}

export function recordingReducer(state: RecordingState, action: RecordingAction): RecordingState {
  switch (action.type) {
    case 'recordingAlreadyActive':
      return state.activity.kind === 'idle' ? { ...state, activity: { kind: 'recording' } } : state;
    case 'recordingStartRequested':
      return withNewRequest(state, { kind: 'startingRecording' });
    case 'recordingStarted':
      if (!isCurrentRequest(state, action.requestId)) return state;
      // From the event, the back end says it records: every request still waiting is outdated.
      // The stops among them still hold their notes: their answers come all the same.
      return { ...state, activity: { kind: 'recording' }, activeRequestId: null };
    case 'recordingStartFailed':
      if (!isCurrentRequest(state, action.requestId)) return state;
      return answered({ ...state, activity: IDLE, transcriptState: errorTranscript(action.errorMessage, action.nowMs) }, action.requestId);
    case 'recordingStopFailed': {
      // A stop that failed has no text to take its notes; outdated, it changes nothing else.
      const rest = action.requestId === undefined ? state : takeStopNotes(state, action.requestId)[1];
      if (!isCurrentRequest(state, action.requestId)) return rest;
      return answered({ ...rest, activity: IDLE, transcriptState: errorTranscript(action.errorMessage, action.nowMs) }, action.requestId);
    }
    case 'recordingErrored':
      // A shortcut refused during an import reports here; the import keeps running in the back end
      // and its own answer ends it, so the console stays in the import (and can still cancel it).
      return {
        ...state,
        activity: state.activity.kind === 'importing' ? state.activity : IDLE,
        transcriptState: errorTranscript(action.errorMessage, action.nowMs),
      };
    case 'recordingStopRequested': {
      const next = withNewRequest(state, { kind: 'stoppingRecording' });
      return { ...next, stopNotes: [...state.stopNotes, { stop: next.activeRequestId, ...NO_STOP_NOTES }] };
    }
    case 'recordingStopped': {
      // The back end copies a stop's text only when it is not blank (a blank result leaves the
      // user's clipboard as it was), and tells a copy that failed before the text arrives.
      const [notes, rest] = takeStopNotes(state, action.requestId ?? null);
      const copied = isCopiedStopText(action.text) && notes.copyError === null;
      const transcriptState = content(action.text, MICROPHONE_LABEL, copied, action.nowMs, notes);
      const next = { ...rest, transcriptState };
      if (!isCurrentRequest(state, action.requestId)) return next;
      return { ...next, activity: IDLE, activeRequestId: null };
    }
    case 'stopNoteReceived':
      return withStopNote(state, action.note);
    case 'recordingStateCheckRequested':
      // Only asked after a refusal ended the page's own request; a newer request answers for itself.
      return state.activeRequestId === null ? withNewRequest(state, state.activity) : state;
    case 'recordingStateChecked':
      if (!isCurrentRequest(state, action.requestId)) return state;
      return answered(action.active && state.activity.kind === 'idle' ? { ...state, activity: { kind: 'recording' } } : state, action.requestId);
    case 'importPathSelected':
      return { ...state, importPath: action.path };
    case 'importPrivateModeSet':
      return { ...state, importHistoryMode: action.enabled ? 'private' : 'save' };
    case 'importRequested':
      return withNewRequest(state, { kind: 'importing', cancelling: false });
    case 'importSucceeded': {
      const result = action.result ?? {};
      const text = typeof result.text === 'string' ? result.text : '';
      const source = typeof result.sourceName === 'string' && result.sourceName !== '' ? result.sourceName : IMPORTED_AUDIO_LABEL;
      const historyError = typeof result.historyError === 'string' ? result.historyError || 'Unknown error' : null;
      const transcriptState = content(text, source, result.copiedToClipboard === true, action.nowMs, { copyError: null, historyError });
      if (!isCurrentRequest(state, action.requestId)) return { ...state, transcriptState };
      return answered({ ...state, activity: IDLE, transcriptState }, action.requestId);
    }
    case 'importCancelled':
      if (!isCurrentRequest(state, action.requestId)) return state;
      return answered({ ...state, activity: IDLE }, action.requestId);
    case 'importFailed':
      if (!isCurrentRequest(state, action.requestId)) return state;
      return answered({ ...state, activity: IDLE, transcriptState: errorTranscript(action.errorMessage, action.nowMs) }, action.requestId);
    case 'importCancelRequested':
      return { ...state, activity: { kind: 'importing', cancelling: true } };
    case 'importCancelUnavailable':
    case 'importCancelFailed':
      // The cancel's answer can come after the import's own: an import that has already ended
      // stays ended, or the console would wait for an import that no longer runs.
      if (state.activity.kind !== 'importing') return state;
      return { ...state, activity: { kind: 'importing', cancelling: false } };
    case 'copyRequested':
      return { ...state, isCopying: true };
    case 'copySucceeded': {
      // Only the text that was copied is marked: a partial text that arrived during the copy is not.
      const shown = state.transcriptState;
      const copiedShown = shown.kind === 'content' && shown.text === action.text;
      return { ...state, isCopying: false, transcriptState: copiedShown ? { ...shown, copiedToClipboard: true } : shown };
    }
    case 'copyFailed':
      return { ...state, isCopying: false };
    case 'transcriptionCleared':
      return { ...state, transcriptState: { kind: 'empty' } };
    case 'progressResolved':
      if (action.kind !== 'error' || state.activity.kind === 'recording' || state.activity.kind === 'idle') return state;
      return { ...state, activity: IDLE };
    case 'partialTranscriptionReceived':
      return { ...state, transcriptState: content(action.text, MICROPHONE_LABEL, false, action.nowMs) };
    default:
      return state;
  }
}

export interface RecordingView {
  isRecording: boolean;
  isProcessing: boolean;
  isImporting: boolean;
  isImportCancelling: boolean;
  importPrivateMode: boolean;
  transcription: string;
  transcriptionSourceLabel: string | null;
  isTranscriptionCopied: boolean;
  /** Why the back end could not copy the shown text, or null. */
  transcriptionCopyError: string | null;
  /** Why the shown text was not saved to the history, or null. */
  transcriptionHistoryError: string | null;
  lastUpdatedAt: number | null;
  hasTranscription: boolean;
  isCopying: boolean;
  importPath: string;
}

export function deriveRecordingView(state: RecordingState): RecordingView {
  const { activity, transcriptState } = state;
  const transcription =
    transcriptState.kind === 'content' ? transcriptState.text : transcriptState.kind === 'error' ? transcriptState.message : '';
  return {
    isRecording: activity.kind === 'recording' || activity.kind === 'stoppingRecording',
    isProcessing: activity.kind === 'startingRecording' || activity.kind === 'stoppingRecording' || activity.kind === 'importing',
    isImporting: activity.kind === 'importing',
    isImportCancelling: activity.kind === 'importing' && activity.cancelling,
    importPrivateMode: state.importHistoryMode === 'private',
    transcription,
    transcriptionSourceLabel: transcriptState.kind === 'content' ? transcriptState.sourceLabel : null,
    isTranscriptionCopied: transcriptState.kind === 'content' && transcriptState.copiedToClipboard,
    transcriptionCopyError: transcriptState.kind === 'content' ? (transcriptState.copyError ?? null) : null,
    transcriptionHistoryError: transcriptState.kind === 'content' ? (transcriptState.historyError ?? null) : null,
    lastUpdatedAt: transcriptState.kind === 'empty' ? null : transcriptState.updatedAt,
    hasTranscription: !isBlank(transcription),
    isCopying: state.isCopying,
    importPath: state.importPath,
  };
}

/** An import error means cancellation only when it is exactly the cancellation text. */
export const IMPORT_CANCELLED_TEXT = 'Imported transcription cancelled.';
export function isImportCancelledError(text: string): boolean {
  return text === IMPORT_CANCELLED_TEXT;
}
