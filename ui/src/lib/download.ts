/** The model download's states as the page shows them, and the size and speed texts. */

export interface DownloadProgress {
  model_name: string;
  file_name: string;
  bytes_downloaded: number;
  total_bytes: number;
  percentage: number;
  speed_bps: number;
}

export type DownloadState =
  | { type: 'idle' }
  | { type: 'fetching_manifest' }
  | { type: 'checking_local' }
  | { type: 'downloading'; progress: DownloadProgress }
  | { type: 'verifying'; verifyingFile: string }
  | { type: 'extracting'; extractingFile: string }
  | { type: 'complete' }
  | { type: 'error'; error: string };

export const IDLE: DownloadState = { type: 'idle' };

export function isDownloading(state: DownloadState): boolean {
  return state.type !== 'idle' && state.type !== 'complete' && state.type !== 'error';
}

function fileNameOf(data: unknown): string {
  const name = data && typeof data === 'object' ? (data as { file_name?: unknown }).file_name : undefined;
  return typeof name === 'string' ? name : '';
}

function messageOf(data: unknown): string {
  if (typeof data === 'string') return data;
  if (data === null || data === undefined) return '';
  return JSON.stringify(data);
}

/** The page's state for one "model-download-state" payload {"type", "data"}; null for an unknown step. */
export function mapDownloadPayload(payload: unknown): DownloadState | null {
  if (!payload || typeof payload !== 'object') return null;
  const { type, data } = payload as { type?: unknown; data?: unknown };
  switch (type) {
    case 'FetchingManifest':
      return { type: 'fetching_manifest' };
    case 'CheckingLocal':
      return { type: 'checking_local' };
    case 'Downloading':
      return { type: 'downloading', progress: data as DownloadProgress };
    case 'Verifying':
      return { type: 'verifying', verifyingFile: fileNameOf(data) };
    case 'Extracting':
      return { type: 'extracting', extractingFile: fileNameOf(data) };
    case 'Complete':
      return { type: 'complete' };
    case 'Error':
      return { type: 'error', error: messageOf(data) };
    default:
      return null;
  }
}

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;

/** A byte count, 1024-based: "1023 B", "1.5 KB", "1.0 MB", "1.00 GB". */
export function formatBytes(bytes: number): string {
  const n = Number.isFinite(bytes) ? bytes : 0;
  if (n < KB) return `${n} B`;
  if (n < MB) return `${(n / KB).toFixed(1)} KB`;
  if (n < GB) return `${(n / KB / KB).toFixed(1)} MB`;
  return `${(n / KB / KB / KB).toFixed(2)} GB`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}
