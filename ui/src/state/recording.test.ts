import { describe, expect, it } from 'vitest';
import {
  deriveRecordingView,
  initialRecordingState,
  isImportCancelledError,
  recordingReducer,
  type Activity,
  type RecordingAction,
  type RecordingState,
  type TranscriptState,
} from './recording';

const idle: Activity = { kind: 'idle' };
const starting: Activity = { kind: 'startingRecording' };
const recording: Activity = { kind: 'recording' };
const stopping: Activity = { kind: 'stoppingRecording' };
const importing: Activity = { kind: 'importing', cancelling: false };
const cancelling: Activity = { kind: 'importing', cancelling: true };

const previous: TranscriptState = { kind: 'content', text: 'before', sourceLabel: 'Microphone', copiedToClipboard: false, updatedAt: 1 };
const at = (activity: Activity, transcriptState: TranscriptState = previous): RecordingState => ({
  ...initialRecordingState,
  activity,
  transcriptState,
});
const err = (message: string): TranscriptState => ({ kind: 'error', message: `Error: ${message}`, updatedAt: 5 });
const mic = (text: string, copied: boolean): TranscriptState => ({ kind: 'content', text, sourceLabel: 'Microphone', copiedToClipboard: copied, updatedAt: 5 });

describe('recordingReducer: activity and transcript', () => {
  it.each<[string, Activity, RecordingAction, Activity, TranscriptState]>([
    ['already active from idle', idle, { type: 'recordingAlreadyActive' }, recording, previous],
    ['already active while importing', importing, { type: 'recordingAlreadyActive' }, importing, previous],
    ['already active while starting', starting, { type: 'recordingAlreadyActive' }, starting, previous],
    ['start requested', idle, { type: 'recordingStartRequested' }, starting, previous],
    ['started', starting, { type: 'recordingStarted' }, recording, previous],
    ['started from the shortcut while idle', idle, { type: 'recordingStarted' }, recording, previous],
    ['start failed', starting, { type: 'recordingStartFailed', errorMessage: 'Already recording', nowMs: 5 }, idle, err('Already recording')],
    ['stop requested', recording, { type: 'recordingStopRequested' }, stopping, previous],
    ['stopped', stopping, { type: 'recordingStopped', text: 'hello', nowMs: 5 }, idle, mic('hello', true)],
    ['stopped with empty text', stopping, { type: 'recordingStopped', text: '', nowMs: 5 }, idle, mic('No transcription available', true)],
    ['stop failed', stopping, { type: 'recordingStopFailed', errorMessage: 'Not recording', nowMs: 5 }, idle, err('Not recording')],
    ['shortcut error while recording', recording, { type: 'recordingErrored', errorMessage: 'mic gone', nowMs: 5 }, idle, err('mic gone')],
    ['shortcut error while starting', starting, { type: 'recordingErrored', errorMessage: 'x', nowMs: 5 }, idle, err('x')],
    // The import keeps running in the back end: the console stays in it, so it can be cancelled.
    ['shortcut error during an import', importing, { type: 'recordingErrored', errorMessage: 'Imported audio transcription is already running', nowMs: 5 }, importing, err('Imported audio transcription is already running')],
    ['shortcut error during a cancel', cancelling, { type: 'recordingErrored', errorMessage: 'busy', nowMs: 5 }, cancelling, err('busy')],
    ['import requested', idle, { type: 'importRequested' }, importing, previous],
    ['import succeeded', importing, { type: 'importSucceeded', result: { text: 'notes', sourceName: 'a.wav', copiedToClipboard: false, savedToHistory: true, durationMs: 1 }, nowMs: 5 }, idle, { kind: 'content', text: 'notes', sourceLabel: 'a.wav', copiedToClipboard: false, updatedAt: 5 }],
    ['import succeeded without a name or text', importing, { type: 'importSucceeded', result: { text: '', sourceName: '' }, nowMs: 5 }, idle, { kind: 'content', text: 'No transcription available', sourceLabel: 'Imported audio', copiedToClipboard: false, updatedAt: 5 }],
    ['import cancelled keeps the transcript', cancelling, { type: 'importCancelled' }, idle, previous],
    ['import failed', importing, { type: 'importFailed', errorMessage: 'Unsupported', nowMs: 5 }, idle, err('Unsupported')],
    ['cancel requested', importing, { type: 'importCancelRequested' }, cancelling, previous],
    ['cancel unavailable', cancelling, { type: 'importCancelUnavailable' }, importing, previous],
    ['cancel failed', cancelling, { type: 'importCancelFailed', errorMessage: 'x' }, importing, previous],
    ['cancel answer after the import ended', idle, { type: 'importCancelUnavailable' }, idle, previous],
    ['cancel failure after the import ended', idle, { type: 'importCancelFailed', errorMessage: 'x' }, idle, previous],
    ['cleared', idle, { type: 'transcriptionCleared' }, idle, { kind: 'empty' }],
    ['partial while recording', recording, { type: 'partialTranscriptionReceived', text: 'so far', nowMs: 5 }, recording, mic('so far', false)],
    ['partial while idle', idle, { type: 'partialTranscriptionReceived', text: 'so far', nowMs: 5 }, idle, mic('so far', false)],
    ['error progress while starting', starting, { type: 'progressResolved', message: 'Error: x', kind: 'error' }, idle, previous],
    ['error progress while stopping', stopping, { type: 'progressResolved', message: 'Error: x', kind: 'error' }, idle, previous],
    ['error progress while importing', importing, { type: 'progressResolved', message: 'Error: x', kind: 'error' }, idle, previous],
    ['error progress while recording', recording, { type: 'progressResolved', message: 'Error: x', kind: 'error' }, recording, previous],
    ['other progress while importing', importing, { type: 'progressResolved', message: 'Preparing imported audio: a', kind: null }, importing, previous],
  ])('%s', (_, from, action, activity, transcriptState) => {
    const next = recordingReducer(at(from), action);
    expect(next.activity).toEqual(activity);
    expect(next.transcriptState).toEqual(transcriptState);
  });

  it('leaves the state untouched for an action it does not know', () => {
    const state = at(recording);
    expect(recordingReducer(state, { type: 'somethingElse' } as unknown as RecordingAction)).toBe(state);
  });
});

describe('recordingReducer: import choices and copying', () => {
  it.each<[string, Partial<RecordingState>, RecordingAction, Partial<RecordingState>]>([
    ['path selected', {}, { type: 'importPathSelected', path: '/a/b.wav' }, { importPath: '/a/b.wav' }],
    ['private mode on', {}, { type: 'importPrivateModeSet', enabled: true }, { importHistoryMode: 'private' }],
    ['private mode off', { importHistoryMode: 'private' }, { type: 'importPrivateModeSet', enabled: false }, { importHistoryMode: 'save' }],
    ['copy requested', {}, { type: 'copyRequested' }, { isCopying: true }],
    ['copy failed', { isCopying: true }, { type: 'copyFailed', errorMessage: 'x' }, { isCopying: false }],
    ['copy succeeded marks content copied', { isCopying: true }, { type: 'copySucceeded' }, { isCopying: false, transcriptState: { ...previous, copiedToClipboard: true } as TranscriptState }],
    ['copy succeeded leaves an error as it is', { isCopying: true, transcriptState: err('x') }, { type: 'copySucceeded' }, { isCopying: false, transcriptState: err('x') }],
  ])('%s', (_, from, action, expected) => {
    expect(recordingReducer({ ...at(idle), ...from }, action)).toMatchObject(expected);
  });
});

describe('deriveRecordingView', () => {
  it.each<[Activity, Partial<ReturnType<typeof deriveRecordingView>>]>([
    [idle, { isRecording: false, isProcessing: false, isImporting: false }],
    [starting, { isRecording: false, isProcessing: true }],
    [recording, { isRecording: true, isProcessing: false }],
    [stopping, { isRecording: true, isProcessing: true }],
    [importing, { isImporting: true, isProcessing: true, isImportCancelling: false }],
    [cancelling, { isImporting: true, isImportCancelling: true }],
  ])('activity %j', (activity, expected) => {
    expect(deriveRecordingView(at(activity))).toMatchObject(expected);
  });

  it.each<[TranscriptState, Partial<ReturnType<typeof deriveRecordingView>>]>([
    [{ kind: 'empty' }, { transcription: '', hasTranscription: false, lastUpdatedAt: null, transcriptionSourceLabel: null }],
    [err('x'), { transcription: 'Error: x', hasTranscription: true, isTranscriptionCopied: false, transcriptionSourceLabel: null, lastUpdatedAt: 5 }],
    [mic('  \n ', true), { hasTranscription: false, isTranscriptionCopied: true }],
    [mic('hi', true), { transcription: 'hi', hasTranscription: true, transcriptionSourceLabel: 'Microphone' }],
  ])('transcript %j', (transcriptState, expected) => {
    expect(deriveRecordingView(at(idle, transcriptState))).toMatchObject(expected);
  });
});

describe('isImportCancelledError', () => {
  it.each([
    ['Imported transcription cancelled.', true],
    ['Failed to open /music/cancelled-show.mp3', false],
    ['Cancelled', false],
    ['imported transcription cancelled.', false],
  ])('%j: %s', (text, expected) => {
    expect(isImportCancelledError(text)).toBe(expected);
  });
});
