/** The scripted demonstration shown for ?demo=1: one dictation played on timers, no back end. */
import { useEffect, useMemo, useState } from 'react';
import type { WarmupStatus } from '../lib/warmup';
import { initialHistoryState, type HistoryEntry } from '../state/history';
import type { HistoryController } from '../state/useHistoryController';
import type { RecordingController } from '../state/useRecordingController';
import { HistoryTab } from './HistoryTab';
import { RecordingConsole } from './RecordingConsole';

export const FINAL_TEXT =
  'Drafting a client follow-up. Murlin captures the note locally, copies it to the clipboard automatically, and keeps the workflow moving without sending audio to the cloud.';

export const PARTIAL_TEXTS = [
  'Drafting a client follow-up.',
  'Drafting a client follow-up. Murlin captures the note locally,',
  'Drafting a client follow-up. Murlin captures the note locally, copies it to the clipboard automatically,',
  FINAL_TEXT,
];

export const TIMELINE = {
  warmupProgress: 1200,
  ready: 2800,
  recording: 4600,
  streamingStart: 6900,
  streamingStep: 1600,
  processing: 14000,
  complete: 16300,
  done: 17800,
} as const;

type Beat = 'warming' | 'ready' | 'recording' | 'streaming' | 'processing' | 'complete' | 'done';

const MINUTE = 60_000;
// Fixed once, when the page script loads.
const LOADED_AT = Date.now();
const INITIAL_ENTRIES = [
  { id: 2, text: "Reminder: confirm the revised onboarding copy before Friday's release review.", createdAt: LOADED_AT - 18 * MINUTE },
  { id: 1, text: 'Documented the support workflow for offline dictation rollout and internal training.', createdAt: LOADED_AT - 42 * MINUTE },
] as HistoryEntry[];

interface DemoState {
  beat: Beat;
  warmup: WarmupStatus;
  recording: boolean;
  processing: boolean;
  transcription: string;
  copied: boolean;
  hasTranscription: boolean;
  lastUpdatedAt: number | null;
  entries: HistoryEntry[];
}

const INITIAL_STATE: DemoState = {
  beat: 'warming',
  warmup: { state: 'warming', message: 'Preparing Sherpa model...', progress: 18 },
  recording: false,
  processing: false,
  transcription: '',
  copied: false,
  hasTranscription: false,
  lastUpdatedAt: null,
  entries: INITIAL_ENTRIES,
};

type Step = [number, (state: DemoState) => DemoState];

const STEPS: Step[] = [
  [TIMELINE.warmupProgress, (s) => ({ ...s, warmup: { state: 'warming', message: 'Warming Sherpa model...', progress: 67 } })],
  [TIMELINE.ready, (s) => ({ ...s, beat: 'ready', warmup: { state: 'ready', message: 'Sherpa model ready.', progress: 100 } })],
  [TIMELINE.recording, (s) => ({ ...s, beat: 'recording', recording: true })],
  ...PARTIAL_TEXTS.map<Step>((text, n) => [
    TIMELINE.streamingStart + n * TIMELINE.streamingStep,
    (s) => ({ ...s, beat: 'streaming', transcription: text, copied: false, lastUpdatedAt: Date.now() }),
  ]),
  [TIMELINE.processing, (s) => ({ ...s, beat: 'processing', recording: false, processing: true })],
  [
    TIMELINE.complete,
    (s) => {
      const now = Date.now();
      return {
        ...s,
        beat: 'complete',
        processing: false,
        transcription: FINAL_TEXT,
        copied: true,
        hasTranscription: true,
        lastUpdatedAt: now,
        entries: [{ id: 3, text: FINAL_TEXT, createdAt: now } as HistoryEntry, ...s.entries],
      };
    },
  ],
  [TIMELINE.done, (s) => ({ ...s, beat: 'done' })],
];

const nothing = () => {};
const resolved = async () => {};
const answerFalse = async () => false;

export function DemoView() {
  const [state, setState] = useState<DemoState>(INITIAL_STATE);

  useEffect(() => {
    const body = document.body.dataset;
    body.demoMode = 'true';
    body.demoMounted = 'true';
    const timers = STEPS.map(([at, change]) => setTimeout(() => setState(change), at));
    return () => {
      timers.forEach((timer) => clearTimeout(timer));
      delete body.demoMode;
      delete body.demoMounted;
      delete body.demoState;
    };
  }, []);

  useEffect(() => {
    document.body.dataset.demoState = state.beat;
  }, [state.beat]);

  const controller = useMemo<RecordingController>(
    () => ({
      isRecording: state.recording,
      isProcessing: state.processing,
      isImporting: false,
      isImportCancelling: false,
      importPrivateMode: false,
      transcription: state.transcription,
      transcriptionSourceLabel: null,
      isTranscriptionCopied: state.copied,
      transcriptionCopyError: null,
      transcriptionHistoryError: null,
      lastUpdatedAt: state.lastUpdatedAt,
      hasTranscription: state.hasTranscription,
      isCopying: false,
      importPath: '',
      handleRecordClick: resolved,
      handleImportAudio: resolved,
      handleCancelImportAudio: resolved,
      handleBrowseImportAudio: resolved,
      handleCopyTranscription: answerFalse,
      handleClearTranscription: nothing,
      setImportPrivateMode: nothing,
    }),
    [state],
  );

  const history = useMemo<HistoryController>(
    () => ({
      ...initialHistoryState,
      entries: state.entries,
      isLoading: false,
      error: null,
      searchQuery: '',
      setSearchQuery: nothing,
      copyEntry: answerFalse,
      deleteEntry: answerFalse,
      refresh: resolved,
    }),
    [state.entries],
  );

  return (
    <div className="layout">
      <div className="layout-grid" data-testid="layout-grid">
        <RecordingConsole controller={controller} warmupStatus={state.warmup} hotkeyDisplay="Ctrl + Space" />
        <section className="side-panel glass-panel" aria-label="History and settings">
          <div className="tab-list" role="tablist">
            <button type="button" role="tab" aria-selected={true} className="tab tab-selected" onClick={nothing}>
              History
            </button>
            <button type="button" role="tab" aria-selected={false} className="tab" onClick={nothing}>
              Settings
            </button>
          </div>
          <HistoryTab history={history} />
        </section>
      </div>
    </div>
  );
}
