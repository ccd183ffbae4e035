/**
 * The shortcut state of the main view: the registered shortcut as the back end reports it, and
 * the capture of a new one. The key listeners belong to this hook, so a capture goes on while
 * the Settings tab is not shown.
 */
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen } from '../bridge';
import {
  INITIAL_HOTKEY,
  mergeSaveAnswer,
  mergeStatusAnswer,
  mergeStatusEvent,
  pressOutcome,
  releaseOutcome,
  type HotkeyDraft,
  type HotkeyInfo,
} from '../lib/hotkey';
import { Subscriptions } from '../lib/subscriptions';

export interface HotkeyController {
  hotkeyInfo: HotkeyInfo;
  isCapturingHotkey: boolean;
  hotkeyDraft: HotkeyDraft | null;
  hotkeyError: string;
  startHotkeyCapture(): void;
  cancelHotkeyCapture(): void;
  handleHotkeySave(): Promise<void>;
  markHotkeyTriggered(): void;
}

function sendCaptureActive(active: boolean): void {
  invoke('set_hotkey_capture_active', { active }).catch((error) => console.warn('Unable to update hotkey capture state:', error));
}

export function useHotkey(): HotkeyController {
  const [hotkeyInfo, setHotkeyInfo] = useState<HotkeyInfo>(INITIAL_HOTKEY);
  const [isCapturingHotkey, setCapturing] = useState(false);
  const [hotkeyDraft, setDraft] = useState<HotkeyDraft | null>(null);
  const [hotkeyError, setHotkeyError] = useState('');
  const draftRef = useRef<HotkeyDraft | null>(null);

  const setDraftBoth = (draft: HotkeyDraft | null) => {
    draftRef.current = draft;
    setDraft(draft);
  };

  useEffect(() => {
    // A reload during a capture must not leave the back end ignoring the shortcut.
    sendCaptureActive(false);
    const subs = new Subscriptions('Failed to remove hotkey status listener');
    invoke('get_hotkey_status').then(
      (status) => {
        if (!subs.disposed && status && typeof status === 'object') setHotkeyInfo((info) => mergeStatusAnswer(info, status));
      },
      (error) => console.warn('Unable to retrieve hotkey status:', error),
    );
    listen('hotkey-status', (payload) => setHotkeyInfo((info) => mergeStatusEvent(info, payload))).then(
      (unlisten) => subs.add(unlisten),
      (error) => console.warn('Unable to listen to hotkey status events:', error),
    );
    return () => {
      subs.dispose();
      sendCaptureActive(false);
    };
  }, []);

  const startHotkeyCapture = useCallback(() => {
    setCapturing(true);
    setDraftBoth(null);
    setHotkeyError('');
    sendCaptureActive(true);
  }, []);

  const cancelHotkeyCapture = useCallback(() => {
    setCapturing(false);
    setDraftBoth(null);
    setHotkeyError('');
    sendCaptureActive(false);
  }, []);

  useEffect(() => {
    if (!isCapturingHotkey) return;
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const outcome = pressOutcome(event);
      switch (outcome.kind) {
        case 'error':
          setHotkeyError(outcome.message);
          break;
        case 'cancel':
          cancelHotkeyCapture();
          break;
        case 'captured':
          setDraftBoth(outcome.draft);
          setHotkeyError('');
          break;
        default:
          break;
      }
    };
    const onKeyUp = (event: KeyboardEvent) => {
      if (releaseOutcome(event.code).kind !== 'cancel') return;
      event.preventDefault();
      cancelHotkeyCapture();
    };
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('keyup', onKeyUp, true);
    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      window.removeEventListener('keyup', onKeyUp, true);
    };
  }, [isCapturingHotkey, cancelHotkeyCapture]);

  const handleHotkeySave = useCallback(async () => {
    const draft = draftRef.current;
    if (!draft) return;
    setHotkeyError('');
    try {
      const status = await invoke('set_hotkey', { combo: draft.combo });
      setHotkeyInfo((info) => mergeSaveAnswer(info, status, draft));
      cancelHotkeyCapture();
    } catch (error) {
      setHotkeyError(errorText(error) || 'Failed to update hotkey');
    }
  }, [cancelHotkeyCapture]);

  const markHotkeyTriggered = useCallback(() => {
    setHotkeyInfo((info) => ({ ...info, lastTriggered: Date.now() }));
  }, []);

  return {
    hotkeyInfo,
    isCapturingHotkey,
    hotkeyDraft,
    hotkeyError,
    startHotkeyCapture,
    cancelHotkeyCapture,
    handleHotkeySave,
    markHotkeyTriggered,
  };
}
