import { formatBytes, formatSpeed, type DownloadProgress, type DownloadState } from '../lib/download';
import type { Notify } from '../lib/notifications';
import { useModelDownload, type ModelDownload } from '../state/useModelDownload';

/** The full-window layer shown while the speech models are missing or not yet known to be there. */
export function ModelDownloadOverlay({ notify }: { notify: Notify }) {
  const download = useModelDownload(notify);
  const { needsDownload, downloadState } = download;
  if (needsDownload === false || downloadState.type === 'complete') return null;
  if (needsDownload === null) {
    return (
      <div className="full-layer download-layer" data-testid="model-check-layer">
        <div className="download-dialog download-checking" role="status">
          <span className="spinner" aria-hidden="true" />
          <p>Checking for speech models...</p>
        </div>
      </div>
    );
  }
  return (
    <div className="full-layer download-layer">
      <section className="download-dialog" role="dialog" aria-labelledby="download-title" aria-describedby="download-subtitle">
        <header className="download-header">
          <span className="download-symbol" aria-hidden="true">
            <DownloadSymbol />
          </span>
          <div>
            <h2 id="download-title" className="font-serif">
              Download Speech Models
            </h2>
            <p id="download-subtitle" className="text-small">
              Required for transcription
            </p>
          </div>
        </header>
        <DownloadBody download={download} />
        {download.isDownloading && <p className="download-footer">Please keep the app open during download</p>}
      </section>
    </div>
  );
}

function DownloadBody({ download }: { download: ModelDownload }) {
  const state: DownloadState = download.downloadState;
  switch (state.type) {
    case 'idle':
      return (
        <div className="download-body">
          <p>
            Murlin needs to download speech recognition models (~465 MB) to enable local transcription. This is a one-time download that stays on
            your device forever.
          </p>
          <button type="button" className="btn-parch btn-wide" onClick={() => void download.startDownload()}>
            Download Models
          </button>
        </div>
      );
    case 'fetching_manifest':
      return <SpinnerLine text="Checking available models..." />;
    case 'checking_local':
      return <SpinnerLine text="Checking local cache..." />;
    case 'downloading':
      return <ProgressBody progress={state.progress} />;
    case 'verifying':
      return (
        <div className="download-body">
          <SpinnerLine text={`Verifying ${state.verifyingFile}...`} tone="green" />
          <div className="pulse-bar pulse-green" />
        </div>
      );
    case 'extracting':
      return (
        <div className="download-body">
          <SpinnerLine text={`Extracting ${state.extractingFile}...`} tone="amber" />
          <div className="pulse-bar pulse-amber" />
          <p className="text-small">This may take a moment...</p>
        </div>
      );
    case 'error':
      return (
        <div className="download-body">
          <div className="download-alert" role="alert">
            <span className="error-symbol" aria-hidden="true">
              !
            </span>
            <div>
              <p className="download-alert-title">Download failed</p>
              <p className="download-alert-message">{state.error}</p>
            </div>
          </div>
          <button
            type="button"
            className="btn-danger btn-wide"
            disabled={download.isCallPending}
            onClick={() => void download.retryDownload()}
          >
            Retry Download
          </button>
        </div>
      );
    default:
      return null;
  }
}

function SpinnerLine({ text, tone }: { text: string; tone?: 'green' | 'amber' }) {
  return (
    <div className="spinner-line">
      <span className={tone ? `spinner spinner-${tone}` : 'spinner'} aria-hidden="true" />
      <span>{text}</span>
    </div>
  );
}

const numberOr0 = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function ProgressBody({ progress }: { progress: DownloadProgress | null | undefined }) {
  const p = (progress && typeof progress === 'object' ? progress : {}) as Partial<DownloadProgress>;
  const percentage = Math.min(100, Math.max(0, numberOr0(p.percentage)));
  return (
    <div className="download-body">
      <div className="download-progress-head">
        <span id="download-label" className="download-model">
          {p.model_name ?? ''}
        </span>
        <span className="download-percent">{percentage}%</span>
      </div>
      <p className="download-file text-small">{p.file_name ?? ''}</p>
      <div
        className="download-track"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percentage}
        aria-labelledby="download-label"
      >
        <div className="download-fill" style={{ width: `${percentage}%` }} />
      </div>
      <div className="download-figures text-small">
        <span data-testid="download-size">
          {formatBytes(numberOr0(p.bytes_downloaded))} / {formatBytes(numberOr0(p.total_bytes))}
        </span>
        <span data-testid="download-speed">{formatSpeed(numberOr0(p.speed_bps))}</span>
      </div>
    </div>
  );
}

function DownloadSymbol() {
  return (
    <svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round">
      <path d="M12 4v11" />
      <path d="M7 10l5 5 5-5" />
      <path d="M5 19h14" />
    </svg>
  );
}
