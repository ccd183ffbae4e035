/** The recording and import controller: calls the back end and changes the state by named actions. */
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { capture } from '../lib/analytics';
import { errorText, invoke, listen, PluginCommand } from '../bridge';
import { writeClipboardText } from '../lib/clipboard';
import { fileNameOf } from '../lib/format';
import type { Notify } from '../lib/notifications';
import { isBlank } from '../lib/blank';
import { classifyProgress, progressMessage, stopNote } from '../lib/progress';
import { Subscriptions } from '../lib/subscriptions';
import { useLatest } from '../lib/useLatest';
import { READY_RECORD } from '../lib/warmup';
import {
  copyFailedText,
  deriveRecordingView,
  EMPTY_TRANSCRIPT_TEXT,
  importHistoryNote,
  initialRecordingState,
  isCopiedStopText,
  isCurrentRequest,
  isImportCancelledError,
  recordingReducer,
  type ImportedTranscriptionResponse,
  type RecordingAction,
  type RecordingState,
  type RecordingView,
} from './recording';
import type { UpdateWarmupState } from './useWarmupStatus';

export const AUDIO_FILTER = { name: 'Supported audio', extensions: ['wav', 'mp3', 'm4a', 'aac'] };

export interface RecordingControllerDeps {
  notify: Notify;
  updateWarmupState: UpdateWarmupState;
  markHotkeyTriggered: () => void;
}

export interface RecordingController extends RecordingView {
  handleRecordClick(): Promise<void>;
  handleImportAudio(): Promise<void>;
  handleCancelImportAudio(): Promise<void>;
  handleBrowseImportAudio(): Promise<void>;
  handleCopyTranscription(): Promise<boolean>;
  handleClearTranscription(): void;
  setImportPrivateMode(enabled: boolean): void;
}

function failureText(error: unknown): string {
  return errorText(error) || 'Unknown error';
}

// The back end's refusals that mean the page's view of the recording was out of date.
const STATE_REFUSALS = new Set(['Already recording', 'Not recording']);

export function useRecordingController(deps: RecordingControllerDeps): RecordingController {
  const [state, setState] = useState<RecordingState>(initialRecordingState);
  const stateRef = useRef(state);
  const depsRef = useLatest(deps);
  // The last import's path and file name: the user's own words inside progress texts. Kept after
  // the import's answer until the next import starts, since its progress texts may arrive later.
  const lastImport = useRef<{ pieces: string[] } | null>(null);
  const firstDictationCaptured = useRef(false);

  const apply = useCallback((action: RecordingAction) => {
    const next = recordingReducer(stateRef.current, action);
    if (next === stateRef.current) return;
    stateRef.current = next;
    setState(next);
  }, []);

  // Applies a request's action and answers the id it was given.
  const request = useCallback(
    (action: RecordingAction): number => {
      apply(action);
      return stateRef.current.activeRequestId as number;
    },
    [apply],
  );

  // After a refusal that shows the page was wrong about the recording, asks the back end again.
  const recheckRecordingState = useCallback(async () => {
    const before = stateRef.current;
    apply({ type: 'recordingStateCheckRequested' });
    if (stateRef.current === before) return;
    const requestId = stateRef.current.activeRequestId as number;
    let active = false;
    try {
      active = (await invoke('is_recording')) === true;
    } catch (error) {
      console.error('Error checking recording state:', error);
    }
    apply({ type: 'recordingStateChecked', active, requestId });
  }, [apply]);

  useEffect(() => {
    const subs = new Subscriptions();

    const onProgress = (payload: unknown) => {
      const message = progressMessage(payload);
      if (!message) return;
      const pieces = lastImport.current?.pieces ?? [];
      const note = stopNote(message);
      if (note) apply({ type: 'stopNoteReceived', note });
      apply({ type: 'progressResolved', message, kind: classifyProgress(message, pieces) });
      depsRef.current.updateWarmupState(payload, pieces);
    };

    const onPartial = (payload: unknown) => {
      const p = (payload && typeof payload === 'object' ? payload : {}) as { text?: unknown; aggregate?: unknown; is_final?: unknown };
      const shown = p.aggregate !== null && p.aggregate !== undefined ? p.aggregate : p.text;
      if (typeof shown !== 'string' || isBlank(shown)) return;
      apply({ type: 'partialTranscriptionReceived', text: shown, nowMs: Date.now() });
      if (p.is_final === true && !firstDictationCaptured.current) {
        firstDictationCaptured.current = true;
        capture('first_successful_dictation', { source: 'streaming' }).then(
          (sent) => {
            if (!sent) firstDictationCaptured.current = false;
          },
          () => {
            firstDictationCaptured.current = false;
          },
        );
      }
    };

    const onStart = () => {
      apply({ type: 'recordingStarted' });
      depsRef.current.markHotkeyTriggered();
      depsRef.current.notify('Recording started', 'Listening for speech...');
    };

    const onStop = (payload: unknown) => {
      const text = typeof payload === 'string' ? payload : '';
      apply({ type: 'recordingStopped', text, nowMs: Date.now() });
      // Says what the card now says about this text's copy.
      const shown = stateRef.current.transcriptState;
      const copyError = shown.kind === 'content' ? (shown.copyError ?? null) : null;
      const body = !isCopiedStopText(text) ? `${EMPTY_TRANSCRIPT_TEXT}.` : copyError !== null ? copyFailedText(copyError) : 'Copied to clipboard.';
      depsRef.current.notify('Transcription ready', body);
    };

    const onError = (payload: unknown) => {
      const message = errorText(payload) || 'Unknown error';
      apply({ type: 'recordingErrored', errorMessage: message, nowMs: Date.now() });
      depsRef.current.notify('Recording error', message);
    };

    (async () => {
      try {
        subs.add(await listen('transcription-progress', onProgress));
        if (subs.disposed) return;
        subs.add(await listen('transcription-partial', onPartial));
        if (subs.disposed) return;
        try {
          if ((await invoke('is_recording')) === true && !subs.disposed) apply({ type: 'recordingAlreadyActive' });
        } catch (error) {
          console.error('Error checking recording state:', error);
        }
        if (subs.disposed) return;
        try {
          if ((await invoke('is_sherpa_ready')) === true && !subs.disposed) depsRef.current.updateWarmupState({ ...READY_RECORD });
        } catch (error) {
          console.warn('Unable to verify Sherpa warm-up status:', error);
        }
        if (subs.disposed) return;
        subs.add(await listen('start-recording', onStart));
        subs.add(await listen('stop-recording', onStop));
        subs.add(await listen('recording-error', onError));
      } catch (error) {
        console.warn('Unable to listen to recording events:', error);
      }
    })();
    return () => subs.dispose();
  }, [apply, depsRef]);

  const handleRecordClick = useCallback(async () => {
    const view = deriveRecordingView(stateRef.current);
    if (view.isProcessing) return;
    if (view.isRecording) {
      const requestId = request({ type: 'recordingStopRequested' });
      try {
        const text = await invoke('stop_recording');
        apply({ type: 'recordingStopped', text: typeof text === 'string' ? text : '', nowMs: Date.now(), requestId });
      } catch (error) {
        const message = failureText(error);
        const current = isCurrentRequest(stateRef.current, requestId);
        // Applied even when outdated: the stop's notes are let go with it.
        apply({ type: 'recordingStopFailed', errorMessage: message, nowMs: Date.now(), requestId });
        if (!current) return;
        depsRef.current.notify('Transcription error', message);
        if (STATE_REFUSALS.has(message)) await recheckRecordingState();
      }
      return;
    }
    const requestId = request({ type: 'recordingStartRequested' });
    try {
      await invoke('start_recording');
      if (!isCurrentRequest(stateRef.current, requestId)) return;
      apply({ type: 'recordingStarted', requestId });
      depsRef.current.notify('Recording started', 'Listening for speech...');
    } catch (error) {
      const message = failureText(error);
      if (!isCurrentRequest(stateRef.current, requestId)) return;
      apply({ type: 'recordingStartFailed', errorMessage: message, nowMs: Date.now(), requestId });
      depsRef.current.notify('Recording error', message);
      if (STATE_REFUSALS.has(message)) await recheckRecordingState();
    }
  }, [apply, depsRef, request, recheckRecordingState]);

  const handleImportAudio = useCallback(async () => {
    const current = stateRef.current;
    const view = deriveRecordingView(current);
    if (view.isProcessing || view.isRecording) return;
    const path = current.importPath.trim();
    if (!path) return;
    const historyMode = current.importHistoryMode;
    // The back end names the file by its last "/" component only: on Linux a back-slash belongs to the name.
    const backEndName = path.split('/').filter((part) => part !== '').pop() ?? '';
    lastImport.current = { pieces: [...new Set([path, fileNameOf(path) ?? '', backEndName])].filter((piece) => piece !== '') };
    const requestId = request({ type: 'importRequested' });
    try {
      const result = await invoke<ImportedTranscriptionResponse | null>('transcribe_imported_audio', {
        path,
        options: { autoCopy: false, historyMode },
      });
      // Shown even when outdated: the text exists (and may have been saved).
      apply({ type: 'importSucceeded', result, nowMs: Date.now(), requestId });
      depsRef.current.notify('Imported transcription ready', importHistoryNote(result, historyMode));
    } catch (error) {
      const message = failureText(error);
      if (!isCurrentRequest(stateRef.current, requestId)) return;
      if (isImportCancelledError(message)) {
        apply({ type: 'importCancelled', requestId });
        depsRef.current.notify('Import cancelled', 'The imported transcription was stopped.');
      } else {
        apply({ type: 'importFailed', errorMessage: message, nowMs: Date.now(), requestId });
        depsRef.current.notify('Import error', message);
      }
    }
  }, [apply, depsRef, request]);

  const handleCancelImportAudio = useCallback(async () => {
    const activity = stateRef.current.activity;
    if (activity.kind !== 'importing' || activity.cancelling) return;
    apply({ type: 'importCancelRequested' });
    try {
      if ((await invoke('cancel_imported_audio_transcription')) === false) apply({ type: 'importCancelUnavailable' });
    } catch (error) {
      const message = failureText(error);
      apply({ type: 'importCancelFailed', errorMessage: message });
      depsRef.current.notify('Cancel import error', message);
    }
  }, [apply, depsRef]);

  const handleBrowseImportAudio = useCallback(async () => {
    try {
      const selected = await invoke(PluginCommand.dialogOpen, {
        options: { directory: false, multiple: false, filters: [AUDIO_FILTER] },
      });
      if (typeof selected === 'string') apply({ type: 'importPathSelected', path: selected });
    } catch (error) {
      depsRef.current.notify('Import picker error', errorText(error) || 'Unable to open file picker');
    }
  }, [apply, depsRef]);

  const handleCopyTranscription = useCallback(async () => {
    const view = deriveRecordingView(stateRef.current);
    if (!view.hasTranscription || stateRef.current.isCopying) return false;
    apply({ type: 'copyRequested' });
    try {
      await writeClipboardText(view.transcription);
      apply({ type: 'copySucceeded', text: view.transcription });
      return true;
    } catch (error) {
      apply({ type: 'copyFailed', errorMessage: errorText(error) || 'Unable to copy text' });
      return false;
    }
  }, [apply]);

  const handleClearTranscription = useCallback(() => {
    if (deriveRecordingView(stateRef.current).hasTranscription) apply({ type: 'transcriptionCleared' });
  }, [apply]);

  const setImportPrivateMode = useCallback((enabled: boolean) => apply({ type: 'importPrivateModeSet', enabled }), [apply]);

  const view = useMemo(() => deriveRecordingView(state), [state]);
  return {
    ...view,
    handleRecordClick,
    handleImportAudio,
    handleCancelImportAudio,
    handleBrowseImportAudio,
    handleCopyTranscription,
    handleClearTranscription,
    setImportPrivateMode,
  };
}
