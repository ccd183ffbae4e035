import { useEffect, useRef, useState } from 'react';
import { formatClockTime, shownFileName } from '../lib/format';
import type { WarmupStatus } from '../lib/warmup';
import { copyFailedText, notSavedText } from '../state/recording';
import type { RecordingController } from '../state/useRecordingController';

export const COPY_CONFIRMATION_MS = 2000;

type ConsoleTab = 'record' | 'import';
const TABS: ReadonlyArray<{ id: ConsoleTab; label: string }> = [
  { id: 'record', label: 'Recorder' },
  { id: 'import', label: 'Import audio' },
];

interface ConsoleProps {
  controller: RecordingController;
  warmupStatus: WarmupStatus;
  hotkeyDisplay: string | null;
}

export function warmupBlocking(controller: Pick<RecordingController, 'isRecording'>, warmup: WarmupStatus): boolean {
  return !controller.isRecording && warmup.state !== 'ready';
}

export function RecordingConsole({ controller, warmupStatus, hotkeyDisplay }: ConsoleProps) {
  const [tab, setTab] = useState<ConsoleTab>('record');
  return (
    <section className="console glass-panel" aria-label="Recording console">
      <div className="tab-list" role="tablist" aria-label="Input mode">
        {TABS.map(({ id, label }) => (
          <button
            key={id}
            type="button"
            role="tab"
            id={`primary-tab-${id}`}
            aria-controls={`primary-panel-${id}`}
            aria-selected={tab === id}
            className={tab === id ? 'tab tab-selected' : 'tab'}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="panel-card">
        {tab === 'record' ? (
          <RecorderPanel controller={controller} warmupStatus={warmupStatus} hotkeyDisplay={hotkeyDisplay} />
        ) : (
          <ImportPanel controller={controller} warmupStatus={warmupStatus} />
        )}
      </div>
      <TranscriptCard controller={controller} />
    </section>
  );
}

export function recorderTitle(isRecording: boolean, warmup: WarmupStatus): string {
  if (isRecording) return 'Listening for speech';
  switch (warmup.state) {
    case 'warming':
      return 'Warming up Sherpa';
    case 'idle':
      return 'Preparing model';
    case 'error':
      return 'Warm-up failed';
    default:
      return 'Ready to capture';
  }
}

export function recordButtonLabel(view: { isProcessing: boolean; isRecording: boolean }, warmup: WarmupStatus): string {
  if (view.isProcessing && view.isRecording) return 'Stopping…';
  if (view.isProcessing) return 'Starting…';
  if (view.isRecording) return 'Stop Recording';
  if (warmup.state === 'warming' || warmup.state === 'idle') {
    return warmup.progress !== null ? `Warming up (${warmup.progress}%)` : 'Warming up';
  }
  if (warmup.state === 'error') return 'Warm-up failed';
  return 'Start Recording';
}

function RecorderPanel({ controller, warmupStatus, hotkeyDisplay }: ConsoleProps) {
  const blocking = warmupBlocking(controller, warmupStatus);
  const classes = ['record-button', controller.isRecording ? 'record-button-live' : 'btn-parch', controller.isProcessing ? 'is-processing' : '']
    .filter(Boolean)
    .join(' ');
  return (
    <div role="tabpanel" id="primary-panel-record" aria-labelledby="primary-tab-record" className="panel">
      <h2 className="panel-title font-serif">{recorderTitle(controller.isRecording, warmupStatus)}</h2>
      {warmupStatus.state !== 'ready' && <p className="guidance">{warmupStatus.message || 'Preparing Sherpa model…'}</p>}
      <p className="hotkey-line">
        Hotkey <kbd className="chip">{hotkeyDisplay || 'Ctrl + Space'}</kbd>
      </p>
      <button
        id="recordButton"
        type="button"
        className={classes}
        disabled={controller.isProcessing || blocking}
        onClick={() => {
          controller.handleRecordClick().catch(() => {});
        }}
      >
        {recordButtonLabel(controller, warmupStatus)}
      </button>
    </div>
  );
}

function ImportPanel({ controller, warmupStatus }: Omit<ConsoleProps, 'hotkeyDisplay'>) {
  const blocking = warmupBlocking(controller, warmupStatus);
  const ignore = () => {};
  return (
    <div role="tabpanel" id="primary-panel-import" aria-labelledby="primary-tab-import" className="panel">
      <h2 className="panel-title font-serif">Import audio</h2>
      <p className="guidance">Choose a local audio file.</p>
      <div className="import-row">
        <button
          type="button"
          className="btn-parch-ghost"
          disabled={controller.isImporting || controller.isRecording || blocking}
          onClick={() => controller.handleBrowseImportAudio().catch(ignore)}
        >
          Browse audio files
        </button>
        <span className="file-box" data-testid="import-file-name">
          {shownFileName(controller.importPath)}
        </span>
      </div>
      <div className="import-row">
        <label className="checkbox">
          <input
            type="checkbox"
            checked={controller.importPrivateMode}
            disabled={controller.isImporting}
            onChange={(event) => controller.setImportPrivateMode(event.target.checked)}
          />
          Private mode
        </label>
        <button
          type="button"
          className="btn-parch"
          disabled={controller.isProcessing || controller.isRecording || blocking || controller.importPath.trim() === ''}
          onClick={() => controller.handleImportAudio().catch(ignore)}
        >
          {controller.isImporting ? 'Transcribing…' : 'Transcribe file'}
        </button>
        {controller.isImporting && (
          <button
            type="button"
            className="btn-parch-ghost"
            disabled={controller.isImportCancelling}
            onClick={() => controller.handleCancelImportAudio().catch(ignore)}
          >
            {controller.isImportCancelling ? 'Cancelling…' : 'Cancel import'}
          </button>
        )}
      </div>
    </div>
  );
}

function TranscriptCard({ controller }: { controller: RecordingController }) {
  const [confirmed, setConfirmed] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((timer) => clearTimeout(timer));
  }, []);

  const copy = () => {
    controller.handleCopyTranscription().then((copied) => {
      if (!copied) return;
      setConfirmed(true);
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        setConfirmed(false);
      }, COPY_CONFIRMATION_MS);
      timers.current.add(timer);
    }, () => {});
  };

  const { hasTranscription } = controller;
  return (
    <div className="transcript-card">
      <div className="transcript-bar">
        <div className="meta-line" data-testid="transcript-meta">
          {controller.transcriptionSourceLabel && <span className="meta-source">{controller.transcriptionSourceLabel}</span>}
          {hasTranscription && controller.lastUpdatedAt !== null && <span>Updated {formatClockTime(controller.lastUpdatedAt)}</span>}
          {hasTranscription && controller.isTranscriptionCopied && <span className="meta-copied">Copied to clipboard</span>}
          {hasTranscription && !controller.isTranscriptionCopied && controller.transcriptionCopyError !== null && (
            <span className="meta-failed">{copyFailedText(controller.transcriptionCopyError)}</span>
          )}
          {hasTranscription && controller.transcriptionHistoryError !== null && (
            <span className="meta-failed">{notSavedText(controller.transcriptionHistoryError)}</span>
          )}
        </div>
        <div className="transcript-actions">
          <button type="button" className="btn-parch-ghost btn-small" disabled={!hasTranscription || controller.isCopying} onClick={copy}>
            {confirmed ? (
              <>
                <span aria-hidden="true">✓</span> Copied
              </>
            ) : controller.isCopying ? (
              'Copying…'
            ) : (
              'Copy'
            )}
          </button>
          {hasTranscription && (
            <button type="button" className="btn-parch-ghost btn-small" aria-label="Clear transcription text" onClick={controller.handleClearTranscription}>
              Clear
            </button>
          )}
        </div>
      </div>
      <div className="transcript-output" aria-label="Transcription output" aria-live="polite" aria-relevant="additions text" tabIndex={0} role="region">
        {controller.transcription ? controller.transcription : <span className="placeholder">Finish recording or import a file to see text here.</span>}
      </div>
    </div>
  );
}
