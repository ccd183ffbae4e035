import { describe, expect, it } from 'vitest';
import {
  deriveRecordingView,
  importHistoryNote,
  initialRecordingState,
  isImportCancelledError,
  recordingReducer,
  type Activity,
  type HeldStopNotes,
  type ImportHistoryMode,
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
    // Only a text with more than white space was copied by the back end.
    ['stopped with empty text', stopping, { type: 'recordingStopped', text: '', nowMs: 5 }, idle, mic('No transcription available', false)],
    ['stopped with white space only', stopping, { type: 'recordingStopped', text: ' \n\t', nowMs: 5 }, idle, mic(' \n\t', false)],
    ['stopped with text around white space', stopping, { type: 'recordingStopped', text: ' hi ', nowMs: 5 }, idle, mic(' hi ', true)],
    // Blank as the back end counts it: U+0085 is white space, U+FEFF is not.
    ['stopped with a next-line character only', stopping, { type: 'recordingStopped', text: '\u0085 ', nowMs: 5 }, idle, mic('\u0085 ', false)],
    ['stopped with a byte order mark only', stopping, { type: 'recordingStopped', text: '\ufeff', nowMs: 5 }, idle, mic('\ufeff', true)],
    ['empty "stop-recording" while recording', recording, { type: 'recordingStopped', text: '', nowMs: 5 }, idle, mic('No transcription available', false)],
    ['stop failed', stopping, { type: 'recordingStopFailed', errorMessage: 'Not recording', nowMs: 5 }, idle, err('Not recording')],
    ['shortcut error while recording', recording, { type: 'recordingErrored', errorMessage: 'mic gone', nowMs: 5 }, idle, err('mic gone')],
    ['shortcut error while starting', starting, { type: 'recordingErrored', errorMessage: 'x', nowMs: 5 }, idle, err('x')],
    // The import keeps running in the back end: the console stays in it, so it can be cancelled.
    ['shortcut error during an import', importing, { type: 'recordingErrored', errorMessage: 'Imported audio transcription is already running', nowMs: 5 }, importing, err('Imported audio transcription is already running')],
    ['shortcut error during a cancel', cancelling, { type: 'recordingErrored', errorMessage: 'busy', nowMs: 5 }, cancelling, err('busy')],
    ['import requested', idle, { type: 'importRequested' }, importing, previous],
    ['import succeeded', importing, { type: 'importSucceeded', result: { text: 'notes', sourceName: 'a.wav', copiedToClipboard: false, savedToHistory: true, durationMs: 1 }, nowMs: 5 }, idle, { kind: 'content', text: 'notes', sourceLabel: 'a.wav', copiedToClipboard: false, updatedAt: 5 }],
    ['import succeeded without a name or text', importing, { type: 'importSucceeded', result: { text: '', sourceName: '' }, nowMs: 5 }, idle, { kind: 'content', text: 'No transcription available', sourceLabel: 'Imported audio', copiedToClipboard: false, updatedAt: 5 }],
    ['import succeeded, its save failed', importing, { type: 'importSucceeded', result: { text: 'notes', sourceName: 'a.wav', savedToHistory: false, historyError: 'disk full' }, nowMs: 5 }, idle, { kind: 'content', text: 'notes', sourceLabel: 'a.wav', copiedToClipboard: false, updatedAt: 5, historyError: 'disk full' }],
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

describe('recordingReducer: request ids', () => {
  // Request 3 is waiting (ids 1 and 2 are older ones); `next` is the id the next request takes.
  const waiting = (activity: Activity, transcriptState: TranscriptState = previous): RecordingState => ({
    ...at(activity, transcriptState),
    activeRequestId: 3,
    nextRequestId: 4,
  });
  const done = (activity: Activity, transcriptState: TranscriptState = previous): RecordingState => ({
    ...waiting(activity, transcriptState),
    activeRequestId: null,
  });
  const imported: TranscriptState = { kind: 'content', text: 'notes', sourceLabel: 'a.wav', copiedToClipboard: false, updatedAt: 5 };
  const importResult = { text: 'notes', sourceName: 'a.wav', copiedToClipboard: false, savedToHistory: true, durationMs: 1 };

  it.each<[string, RecordingState, RecordingAction, RecordingState]>([
    // Each request takes the next id.
    ['a start takes the next id', done(idle), { type: 'recordingStartRequested' }, { ...done(starting), activeRequestId: 4, nextRequestId: 5 }],
    ['a stop takes the next id and holds its notes by it', done(recording), { type: 'recordingStopRequested' }, { ...done(stopping), activeRequestId: 4, nextRequestId: 5, stopNotes: [{ stop: 4, copyError: null, historyError: null }] }],
    ['an import takes the next id', done(idle), { type: 'importRequested' }, { ...done(importing), activeRequestId: 4, nextRequestId: 5 }],
    ['a state question takes the next id', done(idle), { type: 'recordingStateCheckRequested' }, { ...done(idle), activeRequestId: 4, nextRequestId: 5 }],
    ['no state question while a request waits', waiting(importing), { type: 'recordingStateCheckRequested' }, waiting(importing)],
    // The current answer applies and ends its request.
    ['current start answer', waiting(starting), { type: 'recordingStarted', requestId: 3 }, done(recording)],
    ['current start refusal', waiting(starting), { type: 'recordingStartFailed', errorMessage: 'Already recording', nowMs: 5, requestId: 3 }, done(idle, err('Already recording'))],
    ['current stop answer', waiting(stopping), { type: 'recordingStopped', text: 'hi', nowMs: 5, requestId: 3 }, done(idle, mic('hi', true))],
    ['current stop failure', waiting(stopping), { type: 'recordingStopFailed', errorMessage: 'Not recording', nowMs: 5, requestId: 3 }, done(idle, err('Not recording'))],
    ['current import answer', waiting(importing), { type: 'importSucceeded', result: importResult, nowMs: 5, requestId: 3 }, done(idle, imported)],
    ['current import cancelled', waiting(cancelling), { type: 'importCancelled', requestId: 3 }, done(idle)],
    ['current import failure', waiting(importing), { type: 'importFailed', errorMessage: 'x', nowMs: 5, requestId: 3 }, done(idle, err('x'))],
    ['state question: recording', waiting(idle), { type: 'recordingStateChecked', active: true, requestId: 3 }, done(recording)],
    ['state question: not recording', waiting(idle), { type: 'recordingStateChecked', active: false, requestId: 3 }, done(idle)],
    // An outdated answer leaves the activity alone; a successful one still shows its text.
    ['old start answer during a newer stop', waiting(stopping), { type: 'recordingStarted', requestId: 2 }, waiting(stopping)],
    ['old start refusal while recording', done(recording), { type: 'recordingStartFailed', errorMessage: 'Already recording', nowMs: 5, requestId: 2 }, done(recording)],
    ['old stop answer while recording again', done(recording), { type: 'recordingStopped', text: 'hi', nowMs: 5, requestId: 2 }, done(recording, mic('hi', true))],
    ['old stop failure during a newer start', waiting(starting), { type: 'recordingStopFailed', errorMessage: 'x', nowMs: 5, requestId: 2 }, waiting(starting)],
    ['old import answer during a newer start', waiting(starting), { type: 'importSucceeded', result: importResult, nowMs: 5, requestId: 2 }, waiting(starting, imported)],
    ['old import cancelled during a newer start', waiting(starting), { type: 'importCancelled', requestId: 2 }, waiting(starting)],
    ['old import failure during a newer start', waiting(starting), { type: 'importFailed', errorMessage: 'x', nowMs: 5, requestId: 2 }, waiting(starting)],
    ['old state question while starting', waiting(starting), { type: 'recordingStateChecked', active: true, requestId: 2 }, waiting(starting)],
    // The back end's own start and stop events outdate every waiting request.
    ['"start-recording" during a stop', waiting(stopping), { type: 'recordingStarted' }, done(recording)],
    ['"stop-recording" during a start', waiting(starting), { type: 'recordingStopped', text: 'hi', nowMs: 5 }, done(idle, mic('hi', true))],
    // A refused shortcut and an error text do not: the request's own answer still ends it.
    ['"recording-error" during an import', waiting(importing), { type: 'recordingErrored', errorMessage: 'x', nowMs: 5 }, waiting(importing, err('x'))],
    ['error progress during a stop', waiting(stopping), { type: 'progressResolved', message: 'Error: x', kind: 'error' }, waiting(idle)],
  ])('%s', (_, from, action, expected) => {
    expect(recordingReducer(from, action)).toEqual(expected);
  });

  it('drops the answer of a stop overtaken by a new shortcut dictation', () => {
    let state = recordingReducer(at(recording), { type: 'recordingStopRequested' });
    const stopId = state.activeRequestId as number;
    state = recordingReducer(state, { type: 'recordingStarted' });
    state = recordingReducer(state, { type: 'recordingStopped', text: 'old', nowMs: 5, requestId: stopId });
    expect(state.activity).toEqual(recording);
    state = recordingReducer(state, { type: 'recordingStopRequested' });
    expect(state.activeRequestId).not.toBe(stopId);
  });
});

describe('recordingReducer: import choices and copying', () => {
  it.each<[string, Partial<RecordingState>, RecordingAction, Partial<RecordingState>]>([
    ['path selected', {}, { type: 'importPathSelected', path: '/a/b.wav' }, { importPath: '/a/b.wav' }],
    ['private mode on', {}, { type: 'importPrivateModeSet', enabled: true }, { importHistoryMode: 'private' }],
    ['private mode off', { importHistoryMode: 'private' }, { type: 'importPrivateModeSet', enabled: false }, { importHistoryMode: 'save' }],
    ['copy requested', {}, { type: 'copyRequested' }, { isCopying: true }],
    ['copy failed', { isCopying: true }, { type: 'copyFailed', errorMessage: 'x' }, { isCopying: false }],
    ['copy succeeded marks content copied', { isCopying: true }, { type: 'copySucceeded', text: 'before' }, { isCopying: false, transcriptState: { ...previous, copiedToClipboard: true } as TranscriptState }],
    // A partial text arrived while the older one was being copied: the new one was not copied.
    ['copy succeeded after a newer text arrived', { isCopying: true, transcriptState: mic('before and after', false) }, { type: 'copySucceeded', text: 'before' }, { isCopying: false, transcriptState: mic('before and after', false) }],
    ['copy succeeded leaves an error as it is', { isCopying: true, transcriptState: err('x') }, { type: 'copySucceeded', text: 'Error: x' }, { isCopying: false, transcriptState: err('x') }],
  ])('%s', (_, from, action, expected) => {
    expect(recordingReducer({ ...at(idle), ...from }, action)).toMatchObject(expected);
  });
});

describe('recordingReducer: what a stop tells beside its text', () => {
  const held = (stop: number | null, copyError: string | null, historyError: string | null = null): HeldStopNotes => ({ stop, copyError, historyError });
  // Window stop 3 is the request under way; `stopNotes` are the notes held.
  const withNotes = (activity: Activity, ...stopNotes: HeldStopNotes[]): RecordingState => ({ ...at(activity), activeRequestId: 3, nextRequestId: 4, stopNotes });
  const copyNote: RecordingAction = { type: 'stopNoteReceived', note: { note: 'copy', reason: 'no display' } };
  const historyNote: RecordingAction = { type: 'stopNoteReceived', note: { note: 'history', reason: 'disk full' } };
  const stopped = (requestId?: number): RecordingAction => ({ type: 'recordingStopped', text: 'hi', nowMs: 5, requestId });
  const told = (copyError?: string, historyError?: string) =>
    ({ ...mic('hi', copyError === undefined), ...(copyError && { copyError }), ...(historyError && { historyError }) }) as TranscriptState;

  it.each<[string, RecordingState, RecordingAction, Partial<RecordingState>]>([
    // Each stop copies once and saves once: a note goes to the earliest waiting window stop without one of its kind.
    ['a copy note goes to the waiting window stop', withNotes(stopping, held(3, null)), copyNote, { stopNotes: [held(3, 'no display')], activity: stopping }],
    ['a history note joins it', withNotes(stopping, held(3, 'no display')), historyNote, { stopNotes: [held(3, 'no display', 'disk full')] }],
    ['a second copy note goes to the next waiting stop', withNotes(recording, held(2, 'x'), held(3, null)), copyNote, { stopNotes: [held(2, 'x'), held(3, 'no display')] }],
    ['a history note goes to the earliest stop without one', withNotes(recording, held(2, 'x'), held(3, null)), historyNote, { stopNotes: [held(2, 'x', 'disk full'), held(3, null)] }],
    // No window stop left to take it: the shortcut's stop told it.
    ['a copy note without a waiting window stop', withNotes(recording), copyNote, { stopNotes: [held(null, 'no display')] }],
    ['a copy note past every waiting window stop', withNotes(recording, held(3, 'x')), copyNote, { stopNotes: [held(3, 'x'), held(null, 'no display')] }],
    // Each text takes its own stop's notes, and only those: no copy is claimed for a text the back end could not copy.
    ['the window stop after both notes', withNotes(stopping, held(3, 'no display', 'disk full')), stopped(3), { activity: idle, stopNotes: [], transcriptState: told('no display', 'disk full') }],
    ['an outdated window answer', withNotes(recording, held(2, 'no display'), held(3, null)), stopped(2), { activity: recording, stopNotes: [held(3, null)], transcriptState: told('no display') }],
    ['a window stop without notes', withNotes(stopping, held(3, null), held(null, 'x')), stopped(3), { stopNotes: [held(null, 'x')], transcriptState: told() }],
    ['the shortcut stop after a copy note', withNotes(recording, held(null, 'no display')), stopped(), { activity: idle, stopNotes: [], transcriptState: told('no display') }],
    ['the shortcut stop beside a waiting window stop', withNotes(recording, held(3, 'no display')), stopped(), { stopNotes: [held(3, 'no display')], transcriptState: told() }],
    // A stop that failed lets its notes go, outdated or not.
    ['a failed window stop', withNotes(stopping, held(3, 'x')), { type: 'recordingStopFailed', errorMessage: 'x', nowMs: 5, requestId: 3 }, { activity: idle, stopNotes: [] }],
    ['an outdated failed window stop', withNotes(recording, held(2, 'x'), held(3, null)), { type: 'recordingStopFailed', errorMessage: 'x', nowMs: 5, requestId: 2 }, { activity: recording, stopNotes: [held(3, null)], transcriptState: previous }],
    // A note's reason may speak of a failure: the stop still goes on.
    ['a note is no error of the stop', withNotes(stopping, held(3, null)), { type: 'progressResolved', message: 'Could not copy to the clipboard: Failed to copy', kind: null }, { activity: stopping }],
  ])('%s', (_, from, action, expected) => {
    expect(recordingReducer(from, action)).toMatchObject(expected);
  });

  // Nothing but a stop's own answer drops or moves its notes.
  it.each<[string, Activity, RecordingAction]>([
    ['"start-recording"', stopping, { type: 'recordingStarted' }],
    ['a window start', idle, { type: 'recordingStartRequested' }],
    ['a new window stop', recording, { type: 'recordingStopRequested' }],
    ['"stop-recording"', recording, { type: 'recordingStopped', text: 'other', nowMs: 5 }],
    ['"recording-error"', recording, { type: 'recordingErrored', errorMessage: 'x', nowMs: 5 }],
    ['an error text', stopping, { type: 'progressResolved', message: 'Error: x', kind: 'error' }],
    ['an import', idle, { type: 'importRequested' }],
    ['a partial text', recording, { type: 'partialTranscriptionReceived', text: 'so far', nowMs: 5 }],
    ['a cleared card', idle, { type: 'transcriptionCleared' }],
  ])('%s keeps a waiting stop\'s notes', (_, activity, action) => {
    const next = recordingReducer(withNotes(activity, held(3, 'no display', 'disk full')), action);
    expect(next.stopNotes[0]).toEqual(held(3, 'no display', 'disk full'));
  });

  it('a window stop overtaken by a shortcut start keeps its failed copy: its late answer is not marked copied', () => {
    let state = at(recording);
    state = recordingReducer(state, { type: 'recordingStopRequested' });
    const stopId = state.activeRequestId as number;
    state = recordingReducer(state, { type: 'stopNoteReceived', note: { note: 'copy', reason: 'Failed to initialize clipboard: the main loop did not answer' } });
    state = recordingReducer(state, { type: 'recordingStarted' });
    state = recordingReducer(state, { type: 'stopNoteReceived', note: { note: 'history', reason: 'Failed to insert: database is locked' } });
    state = recordingReducer(state, { type: 'recordingStopped', text: 'murlin take a note', nowMs: 5, requestId: stopId });
    expect(deriveRecordingView(state)).toMatchObject({
      transcription: 'murlin take a note',
      isTranscriptionCopied: false,
      transcriptionCopyError: 'Failed to initialize clipboard: the main loop did not answer',
      transcriptionHistoryError: 'Failed to insert: database is locked',
    });
    expect(state.activity).toEqual(recording);
    expect(state.stopNotes).toEqual([]);
    // The shortcut dictation that started meanwhile ends with its own copy.
    state = recordingReducer(state, { type: 'recordingStopped', text: 'next', nowMs: 6 });
    expect(deriveRecordingView(state)).toMatchObject({ transcription: 'next', isTranscriptionCopied: true, transcriptionCopyError: null, transcriptionHistoryError: null });
  });

  it('shows the notes with the text', () => {
    const state = at(idle, { ...mic('hi', false), copyError: 'no display', historyError: 'disk full' } as TranscriptState);
    expect(deriveRecordingView(state)).toMatchObject({ transcriptionCopyError: 'no display', transcriptionHistoryError: 'disk full', isTranscriptionCopied: false });
    expect(deriveRecordingView(at(idle, mic('hi', true)))).toMatchObject({ transcriptionCopyError: null, transcriptionHistoryError: null });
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
    [mic('\u0085\u3000', false), { hasTranscription: false }],
    [mic('\ufeff', true), { hasTranscription: true }],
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

describe('importHistoryNote', () => {
  it.each<[string, Parameters<typeof importHistoryNote>[0], ImportHistoryMode, string]>([
    ['saved', { text: 'hi', savedToHistory: true, historyError: null }, 'save', 'Saved to history.'],
    ['private', { text: 'hi', savedToHistory: false, historyError: null }, 'private', 'Private mode skipped history.'],
    ['private, from a back end without the key', { text: 'hi', savedToHistory: false }, 'private', 'Private mode skipped history.'],
    ['a failed save', { text: 'hi', savedToHistory: false, historyError: 'Failed to insert: database or disk is full' }, 'save', 'Not saved to history: Failed to insert: database or disk is full'],
    ['a failed save without a reason', { text: 'hi', savedToHistory: false, historyError: '' }, 'save', 'Not saved to history: Unknown error'],
    // No text, nothing to save: only what happened, no claim about the history.
    ['a blank text in save mode', { text: ' \n', savedToHistory: false, historyError: null }, 'save', 'No transcription available.'],
    ['an empty text in save mode', { text: '', savedToHistory: false, historyError: null }, 'save', 'No transcription available.'],
    ['a next-line character only', { text: '\u0085', savedToHistory: false, historyError: null }, 'save', 'No transcription available.'],
    ['a blank text in private mode', { text: '\t', savedToHistory: false, historyError: null }, 'private', 'No transcription available.'],
    ['a text not saved for no reason given', { text: 'hi', savedToHistory: false, historyError: null }, 'save', 'Not saved to history: Unknown error'],
    ['no answer', null, 'save', 'No transcription available.'],
  ])('%s', (_, result, mode, expected) => {
    expect(importHistoryNote(result, mode)).toBe(expected);
  });
});
