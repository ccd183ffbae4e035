/** The recording and import state of the console: one record changed only by named actions. */
import type { ProgressKind } from '../lib/progress';

export type Activity =
  | { kind: 'idle' }
  | { kind: 'startingRecording' }
  | { kind: 'recording' }
  | { kind: 'stoppingRecording' }
  | { kind: 'importing'; cancelling: boolean };

export type TranscriptState =
  | { kind: 'empty' }
  | { kind: 'content'; text: string; sourceLabel: string; copiedToClipboard: boolean; updatedAt: number }
  | { kind: 'error'; message: string; updatedAt: number };

export type ImportHistoryMode = 'save' | 'private';

export interface RecordingState {
  activity: Activity;
  transcriptState: TranscriptState;
  importPath: string;
  importHistoryMode: ImportHistoryMode;
  isCopying: boolean;
}

export interface ImportedTranscriptionResponse {
  text: string;
  copiedToClipboard: boolean;
  savedToHistory: boolean;
  sourceName: string;
  durationMs: number;
}

export type RecordingAction =
  | { type: 'recordingAlreadyActive' }
  | { type: 'recordingStartRequested' }
  | { type: 'recordingStarted' }
  | { type: 'recordingStartFailed'; errorMessage: string; nowMs: number }
  | { type: 'recordingStopRequested' }
  | { type: 'recordingStopped'; text: string; nowMs: number }
  | { type: 'recordingStopFailed'; errorMessage: string; nowMs: number }
  | { type: 'recordingErrored'; errorMessage: string; nowMs: number }
  | { type: 'importPathSelected'; path: string }
  | { type: 'importPrivateModeSet'; enabled: boolean }
  | { type: 'importRequested' }
  | { type: 'importSucceeded'; result: Partial<ImportedTranscriptionResponse> | null; nowMs: number }
  | { type: 'importCancelled' }
  | { type: 'importFailed'; errorMessage: string; nowMs: number }
  | { type: 'importCancelRequested' }
  | { type: 'importCancelUnavailable' }
  | { type: 'importCancelFailed'; errorMessage: string }
  | { type: 'copyRequested' }
  | { type: 'copySucceeded' }
  | { type: 'copyFailed'; errorMessage: string }
  | { type: 'transcriptionCleared' }
  | { type: 'progressResolved'; message: string; kind: ProgressKind }
  | { type: 'partialTranscriptionReceived'; text: string; nowMs: number };

export const EMPTY_TRANSCRIPT_TEXT = 'No transcription available';
export const MICROPHONE_LABEL = 'Microphone';
export const IMPORTED_AUDIO_LABEL = 'Imported audio';

export const initialRecordingState: RecordingState = {
  activity: { kind: 'idle' },
  transcriptState: { kind: 'empty' },
  importPath: '',
  importHistoryMode: 'save',
  isCopying: false,
};

const IDLE: Activity = { kind: 'idle' };

function content(text: string, sourceLabel: string, copiedToClipboard: boolean, updatedAt: number): TranscriptState {
  return { kind: 'content', text: text === '' ? EMPTY_TRANSCRIPT_TEXT : text, sourceLabel, copiedToClipboard, updatedAt };
}

function errorTranscript(errorMessage: string, updatedAt: number): TranscriptState {
  return { kind: 'error', message: `Error: ${errorMessage}`, updatedAt };
}

export function recordingReducer(state: RecordingState, action: RecordingAction): RecordingState {
  switch (action.type) {
    case 'recordingAlreadyActive':
      return state.activity.kind === 'idle' ? { ...state, activity: { kind: 'recording' } } : state;
    case 'recordingStartRequested':
      return { ...state, activity: { kind: 'startingRecording' } };
    case 'recordingStarted':
      return { ...state, activity: { kind: 'recording' } };
    case 'recordingStartFailed':
    case 'recordingStopFailed':
      return { ...state, activity: IDLE, transcriptState: errorTranscript(action.errorMessage, action.nowMs) };
    case 'recordingErrored':
      // A shortcut refused during an import reports here; the import keeps running in the back end
      // and its own answer ends it, so the console stays in the import (and can still cancel it).
      return {
        ...state,
        activity: state.activity.kind === 'importing' ? state.activity : IDLE,
        transcriptState: errorTranscript(action.errorMessage, action.nowMs),
      };
    case 'recordingStopRequested':
      return { ...state, activity: { kind: 'stoppingRecording' } };
    case 'recordingStopped':
      return { ...state, activity: IDLE, transcriptState: content(action.text, MICROPHONE_LABEL, true, action.nowMs) };
    case 'importPathSelected':
      return { ...state, importPath: action.path };
    case 'importPrivateModeSet':
      return { ...state, importHistoryMode: action.enabled ? 'private' : 'save' };
    case 'importRequested':
      return { ...state, activity: { kind: 'importing', cancelling: false } };
    case 'importSucceeded': {
      const result = action.result ?? {};
      const text = typeof result.text === 'string' ? result.text : '';
      const source = typeof result.sourceName === 'string' && result.sourceName !== '' ? result.sourceName : IMPORTED_AUDIO_LABEL;
      return { ...state, activity: IDLE, transcriptState: content(text, source, result.copiedToClipboard === true, action.nowMs) };
    }
    case 'importCancelled':
      return { ...state, activity: IDLE };
    case 'importFailed':
      return { ...state, activity: IDLE, transcriptState: errorTranscript(action.errorMessage, action.nowMs) };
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
    case 'copySucceeded':
      return {
        ...state,
        isCopying: false,
        transcriptState:
          state.transcriptState.kind === 'content' ? { ...state.transcriptState, copiedToClipboard: true } : state.transcriptState,
      };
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
    lastUpdatedAt: transcriptState.kind === 'empty' ? null : transcriptState.updatedAt,
    hasTranscription: /\S/.test(transcription),
    isCopying: state.isCopying,
    importPath: state.importPath,
  };
}

/** An import error means cancellation only when it is exactly the cancellation text. */
export const IMPORT_CANCELLED_TEXT = 'Imported transcription cancelled.';
export function isImportCancelledError(text: string): boolean {
  return text === IMPORT_CANCELLED_TEXT;
}
