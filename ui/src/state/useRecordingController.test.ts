import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installEventFunction } from '../bridge';
import { useRecordingController, type RecordingController } from './useRecordingController';

// An answer; `told`: progress texts the back end sends while it works on the command, before it answers.
type Answer = { value?: unknown; error?: string; told?: string[] };
let answers: Record<string, Answer>;
let calls: Array<{ cmd: string; args: unknown }>;

beforeEach(() => {
  answers = { is_recording: { value: false }, is_sherpa_ready: { value: true } };
  calls = [];
  window.webkit = {
    messageHandlers: {
      murlin: {
        postMessage: (text: string) => {
          const { cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          const answer = answers[cmd];
          for (const text of answer?.told ?? []) window.__murlin_event?.('transcription-progress', text);
          return answer?.error !== undefined ? Promise.reject(answer.error) : Promise.resolve(answer?.value ?? null);
        },
      },
    },
  };
  installEventFunction();
});

afterEach(() => {
  delete window.webkit;
});

async function mount() {
  const notify = vi.fn();
  const updateWarmupState = vi.fn();
  const markHotkeyTriggered = vi.fn();
  const hook = renderHook(() => useRecordingController({ notify, updateWarmupState, markHotkeyTriggered }));
  // Start-up ends with the last subscription.
  await waitFor(() => expect(calls.some((c) => c.cmd === 'is_sherpa_ready')).toBe(true));
  await act(async () => {});
  return { hook, notify, updateWarmupState, markHotkeyTriggered };
}

const emit = (name: string, payload: unknown) => act(() => window.__murlin_event?.(name, payload));

async function importFile(hook: { result: { current: RecordingController } }, path: string) {
  answers['plugin:dialog|open'] = { value: path };
  await act(() => hook.result.current.handleBrowseImportAudio());
}

describe('recording controller: notifications and outcomes', () => {
  it.each<[string, Record<string, Answer>, (c: RecordingController) => Promise<unknown>, [string, string] | null, string]>([
    ['window start', { start_recording: { value: 'Recording started' } }, (c) => c.handleRecordClick(), ['Recording started', 'Listening for speech...'], ''],
    ['failed window start', { start_recording: { error: 'Already recording' } }, (c) => c.handleRecordClick(), ['Recording error', 'Already recording'], 'Error: Already recording'],
    ['failed start without text', { start_recording: { error: '' } }, (c) => c.handleRecordClick(), ['Recording error', 'Unknown error'], 'Error: Unknown error'],
    ['failed picker', { 'plugin:dialog|open': { error: '' } }, (c) => c.handleBrowseImportAudio(), ['Import picker error', 'Unable to open file picker'], ''],
  ])('%s', async (_, extra, run, notified, transcript) => {
    Object.assign(answers, extra);
    const { hook, notify } = await mount();
    await act(async () => {
      await run(hook.result.current);
    });
    if (notified) expect(notify).toHaveBeenCalledWith(...notified);
    else expect(notify).not.toHaveBeenCalled();
    expect(hook.result.current.transcription).toBe(transcript);
  });

  // The back end copies a stop's text only when it is not blank: only then is a copy claimed; a
  // copy or a save that failed is told beside the text, which is shown all the same.
  const NO_DISPLAY = 'Could not copy to the clipboard: Failed to initialize clipboard: no display';
  const DISK_FULL = 'Not saved to history: Failed to insert: database or disk is full';
  it.each<[string, Answer, string, boolean, string | null, string | null]>([
    ['a text', { value: 'done' }, 'done', true, null, null],
    ['an empty text', { value: '' }, 'No transcription available', false, null, null],
    ['white space only', { value: '  \n' }, '  \n', false, null, null],
    ['a next-line character only', { value: '\u0085' }, '\u0085', false, null, null],
    ['a text the back end could not copy', { value: 'done', told: [NO_DISPLAY, 'Transcription complete!'] }, 'done', false, 'Failed to initialize clipboard: no display', null],
    ['a text the history could not take', { value: 'done', told: ['Transcription complete!', DISK_FULL] }, 'done', true, null, 'Failed to insert: database or disk is full'],
    ['a text neither copied nor saved', { value: 'done', told: [NO_DISPLAY, 'Transcription complete!', DISK_FULL] }, 'done', false, 'Failed to initialize clipboard: no display', 'Failed to insert: database or disk is full'],
  ])('stops a window dictation with %s, without a notification', async (_, answer, transcription, copied, copyError, historyError) => {
    answers.is_recording = { value: true };
    answers.stop_recording = answer;
    const { hook, notify } = await mount();
    expect(hook.result.current.isRecording).toBe(true);
    await act(() => hook.result.current.handleRecordClick());
    expect(hook.result.current).toMatchObject({
      isRecording: false,
      transcription,
      isTranscriptionCopied: copied,
      transcriptionCopyError: copyError,
      transcriptionHistoryError: historyError,
    });
    expect(notify).not.toHaveBeenCalled();
  });

  it.each<[string, string[], unknown, string, boolean, string]>([
    ['a text', [], 'done', 'done', true, 'Copied to clipboard.'],
    ['an empty text', [], '', 'No transcription available', false, 'No transcription available.'],
    ['no payload', [], null, 'No transcription available', false, 'No transcription available.'],
    ['white space only', [], ' \t', ' \t', false, 'No transcription available.'],
    ['a next-line character only', [], '\u0085', '\u0085', false, 'No transcription available.'],
    ['a byte order mark only', [], '\ufeff', '\ufeff', true, 'Copied to clipboard.'],
    ['a text the back end could not copy', ['Stopping recording and preparing audio...', NO_DISPLAY, 'Transcription complete!'], 'done', 'done', false, NO_DISPLAY],
  ])('follows the shortcut events: a stop with %s', async (_, told, payload, transcription, copied, body) => {
    const { hook, notify, markHotkeyTriggered } = await mount();
    await emit('start-recording', null);
    expect(hook.result.current.isRecording).toBe(true);
    expect(markHotkeyTriggered).toHaveBeenCalledTimes(1);
    for (const text of told) await emit('transcription-progress', text);
    expect(hook.result.current.isRecording).toBe(true);
    await emit('stop-recording', payload);
    expect(hook.result.current).toMatchObject({ isRecording: false, transcription, transcriptionSourceLabel: 'Microphone', isTranscriptionCopied: copied });
    expect(notify.mock.calls).toEqual([
      ['Recording started', 'Listening for speech...'],
      ['Transcription ready', body],
    ]);
  });

  it('a copy note of one stop is not carried to the next', async () => {
    const { hook, notify } = await mount();
    await emit('start-recording', null);
    await emit('transcription-progress', NO_DISPLAY);
    await emit('stop-recording', 'first');
    await emit('start-recording', null);
    await emit('stop-recording', 'second');
    expect(hook.result.current).toMatchObject({ transcription: 'second', isTranscriptionCopied: true, transcriptionCopyError: null });
    expect(notify).toHaveBeenLastCalledWith('Transcription ready', 'Copied to clipboard.');
  });

  // A window stop whose answer comes after a new dictation began with the shortcut: its notes stay
  // its own, and the shortcut's stop that follows has its own.
  const LOCKED = 'Not saved to history: Failed to insert: database is locked';
  it.each<[string, (stop: { resolve: (v: unknown) => void; reject: (e: unknown) => void }) => void, string[], Partial<RecordingController>]>([
    ['its text arrives', (stop) => stop.resolve('murlin take a note'), [NO_DISPLAY, 'Transcription complete!'],
      { transcription: 'murlin take a note', isTranscriptionCopied: false, transcriptionCopyError: 'Failed to initialize clipboard: no display', transcriptionHistoryError: 'Failed to insert: database is locked' }],
    ['it fails', (stop) => stop.reject('Transcription failed: no model'), [], { transcription: '', transcriptionCopyError: null }],
  ])('a window stop overtaken by a shortcut start: %s', async (_, settle, toldBeforeStart, afterAnswer) => {
    answers.is_recording = { value: true };
    const { hook, notify } = await mount();
    let stop = { resolve: (_: unknown) => {}, reject: (_: unknown) => {} };
    const handler = window.webkit!.messageHandlers!.murlin!;
    const answer = handler.postMessage;
    handler.postMessage = (text: string) =>
      JSON.parse(text).cmd === 'stop_recording' ? new Promise((resolve, reject) => (stop = { resolve, reject })) : answer(text);
    let stopping: Promise<void> = Promise.resolve();
    act(() => {
      stopping = hook.result.current.handleRecordClick();
    });
    await emit('transcription-progress', 'Stopping recording and preparing audio...');
    for (const text of toldBeforeStart) await emit('transcription-progress', text);
    await emit('start-recording', null);
    if (toldBeforeStart.length > 0) await emit('transcription-progress', LOCKED);
    await act(async () => {
      settle(stop);
      await stopping;
    });
    expect(hook.result.current).toMatchObject({ isRecording: true, isProcessing: false, ...afterAnswer });
    // The shortcut dictation ends; its copy failed too, and it says so.
    const gaveUp = 'Could not copy to the clipboard: Failed to initialize clipboard: the main loop did not answer';
    for (const text of ['Stopping recording and preparing audio...', gaveUp, 'Transcription complete!']) await emit('transcription-progress', text);
    await emit('stop-recording', 'next');
    expect(hook.result.current).toMatchObject({ transcription: 'next', isTranscriptionCopied: false, transcriptionHistoryError: null });
    expect(notify).toHaveBeenLastCalledWith('Transcription ready', gaveUp);
    expect(notify).not.toHaveBeenCalledWith('Transcription error', expect.anything());
  });

  // "Copied" marks the text that was copied, not a newer one that arrived during the copy.
  it.each<[string, string | null, boolean]>([
    ['nothing new', null, true],
    ['a newer partial text', 'before and after', false],
  ])('copies the shown text while %s arrives', async (_, newer, marked) => {
    const { hook } = await mount();
    await emit('transcription-partial', { text: 'before', is_final: false, aggregate: 'before' });
    let finish: (value: unknown) => void = () => {};
    const handler = window.webkit!.messageHandlers!.murlin!;
    const answer = handler.postMessage;
    handler.postMessage = (text: string) =>
      JSON.parse(text).cmd === 'plugin:clipboard-manager|write_text' ? new Promise((resolve) => (finish = resolve)) : answer(text);
    let copying: Promise<boolean> = Promise.resolve(false);
    act(() => {
      copying = hook.result.current.handleCopyTranscription();
    });
    if (newer) await emit('transcription-partial', { text: 'after', is_final: false, aggregate: newer });
    await act(async () => {
      finish(null);
      expect(await copying).toBe(true);
    });
    expect(hook.result.current).toMatchObject({ transcription: newer ?? 'before', isTranscriptionCopied: marked, isCopying: false });
  });

  it.each<[string, boolean, Answer, [string, string], string]>([
    ['saved', false, { value: { text: 'hi', savedToHistory: true, sourceName: 'a.wav', copiedToClipboard: false } }, ['Imported transcription ready', 'Saved to history.'], 'hi'],
    ['private', true, { value: { text: 'hi', savedToHistory: false, sourceName: 'a.wav', copiedToClipboard: false, historyError: null } }, ['Imported transcription ready', 'Private mode skipped history.'], 'hi'],
    ['not saved: the disk is full', false, { value: { text: 'hi', savedToHistory: false, sourceName: 'a.wav', copiedToClipboard: false, historyError: 'Failed to insert: database or disk is full' } }, ['Imported transcription ready', 'Not saved to history: Failed to insert: database or disk is full'], 'hi'],
    // Nothing to save: no word about the history, in save mode either.
    ['blank, in save mode', false, { value: { text: ' \n', savedToHistory: false, sourceName: 'a.wav', copiedToClipboard: false, historyError: null } }, ['Imported transcription ready', 'No transcription available.'], ' \n'],
    ['cancelled', false, { error: 'Imported transcription cancelled.' }, ['Import cancelled', 'The imported transcription was stopped.'], 'before'],
    ['failed, naming a cancelled file', false, { error: 'Unsupported audio format: cancelled.mp3' }, ['Import error', 'Unsupported audio format: cancelled.mp3'], 'Error: Unsupported audio format: cancelled.mp3'],
  ])('an import that is %s', async (_, privateMode, answer, notified, transcript) => {
    answers.transcribe_imported_audio = answer;
    const { hook, notify } = await mount();
    await emit('transcription-partial', { text: 'before', is_final: false, aggregate: null });
    await importFile(hook, '/music/a.wav');
    act(() => hook.result.current.setImportPrivateMode(privateMode));
    await act(() => hook.result.current.handleImportAudio());
    expect(calls.find((c) => c.cmd === 'transcribe_imported_audio')?.args).toEqual({
      path: '/music/a.wav',
      options: { autoCopy: false, historyMode: privateMode ? 'private' : 'save' },
    });
    expect(notify).toHaveBeenLastCalledWith(...notified);
    expect(hook.result.current.transcription).toBe(transcript);
    expect(hook.result.current.isImporting).toBe(false);
  });

  it.each<[string, string, string[]]>([
    ['/home/me/model failed/error-log.mp3', 'error-log.mp3', ['/home/me/model failed/error-log.mp3', 'error-log.mp3']],
    // The back end names the file by its last "/" component, back-slash included.
    ['/home/me/takes/error\\notes.wav', 'error\\notes.wav', ['/home/me/takes/error\\notes.wav', 'notes.wav', 'error\\notes.wav']],
  ])('reads progress texts without the running import\'s path %s and file name %s', async (path, name, pieces) => {
    let finish: (value: unknown) => void = () => {};
    const { hook, updateWarmupState } = await mount();
    window.webkit!.messageHandlers!.murlin!.postMessage = (text: string) => {
      const { cmd } = JSON.parse(text);
      if (cmd === 'transcribe_imported_audio') return new Promise((resolve) => (finish = resolve));
      return Promise.resolve(cmd === 'plugin:dialog|open' ? path : null);
    };
    await act(() => hook.result.current.handleBrowseImportAudio());
    let running: Promise<void> = Promise.resolve();
    act(() => {
      running = hook.result.current.handleImportAudio();
    });
    expect(hook.result.current.isImporting).toBe(true);
    await emit('transcription-progress', `Preparing imported audio: ${name}`);
    await emit('transcription-progress', `Preparing imported audio: ${path}`);
    expect(hook.result.current.isImporting).toBe(true);
    expect(updateWarmupState).toHaveBeenLastCalledWith(`Preparing imported audio: ${path}`, pieces);
    await emit('transcription-progress', 'Error: Failed to decode audio');
    expect(hook.result.current.isImporting).toBe(false);
    await act(async () => {
      finish({ text: 'late answer', savedToHistory: true, sourceName: name });
      await running;
    });
    expect(hook.result.current.transcription).toBe('late answer');
  });

  it.each<[string, boolean, Record<string, Answer>, boolean, number, boolean]>([
    // The back end records although the page thought not: after the refusal the page asks again.
    ['a start refused with "Already recording"', false, { start_recording: { error: 'Already recording' } }, true, 1, true],
    // A stop that met a start still under way: the back end is recording, so the button stops again.
    ['a stop refused with "Not recording" while a start is under way', true, { stop_recording: { error: 'Not recording' } }, true, 1, true],
    ['a stop refused with "Not recording"', true, { stop_recording: { error: 'Not recording' } }, false, 1, false],
    ['another start failure', false, { start_recording: { error: 'Failed to open input device: busy' } }, true, 0, false],
    ['another stop failure', true, { stop_recording: { error: 'Failed to finalize recording' } }, true, 0, false],
  ])('%s: asks is_recording again after a refusal only', async (_, recordingAtStart, extra, backEndRecords, askedAgain, recordingAfter) => {
    answers.is_recording = { value: recordingAtStart };
    Object.assign(answers, extra);
    const { hook } = await mount();
    expect(hook.result.current.isRecording).toBe(recordingAtStart);
    answers.is_recording = { value: backEndRecords };
    const asked = () => calls.filter((c) => c.cmd === 'is_recording').length;
    const before = asked();
    await act(() => hook.result.current.handleRecordClick());
    expect(asked() - before).toBe(askedAgain);
    expect(hook.result.current.isRecording).toBe(recordingAfter);
    expect(hook.result.current.isProcessing).toBe(false);
  });

  it("keeps the last import's file name for progress texts that arrive after its answer", async () => {
    const path = '/home/me/model failed/error-log.mp3';
    answers.transcribe_imported_audio = { value: { text: 'done', savedToHistory: true, sourceName: 'error-log.mp3' } };
    const { hook, updateWarmupState } = await mount();
    await importFile(hook, path);
    await act(() => hook.result.current.handleImportAudio());
    expect(hook.result.current.transcription).toBe('done');
    // A recording starts; the import's progress text comes in late and must not end the start.
    const handler = window.webkit!.messageHandlers!.murlin!;
    const answer = handler.postMessage;
    handler.postMessage = (text: string) => (JSON.parse(text).cmd === 'start_recording' ? new Promise(() => {}) : answer(text));
    act(() => {
      void hook.result.current.handleRecordClick();
    });
    expect(hook.result.current.isProcessing).toBe(true);
    await emit('transcription-progress', `Preparing imported audio: ${path}`);
    expect(updateWarmupState).toHaveBeenLastCalledWith(`Preparing imported audio: ${path}`, [path, 'error-log.mp3']);
    expect(hook.result.current.isProcessing).toBe(true);
  });

  it('hands the ready record to the warm-up status when the recogniser is ready', async () => {
    const { updateWarmupState } = await mount();
    expect(updateWarmupState).toHaveBeenCalledWith({ message: 'Sherpa model ready.', progress: 100, state: 'ready' });
  });
});
