/** Whether the speech models must be downloaded, and the download the user starts. */
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen } from '../bridge';
import { capture } from '../lib/analytics';
import { IDLE, isDownloading, mapDownloadPayload, type DownloadState } from '../lib/download';
import type { Notify } from '../lib/notifications';
import { Subscriptions } from '../lib/subscriptions';
import { useLatest } from '../lib/useLatest';

export interface ModelDownload {
  needsDownload: boolean | null;
  downloadState: DownloadState;
  isDownloading: boolean;
  /** A `download_models` call of this page is still waiting for its answer. */
  isCallPending: boolean;
  startDownload(): Promise<void>;
  retryDownload(): Promise<void>;
}

export function useModelDownload(notify: Notify): ModelDownload {
  const [needsDownload, setNeedsDownload] = useState<boolean | null>(null);
  const [downloadState, setDownloadState] = useState<DownloadState>(IDLE);
  const [isCallPending, setCallPending] = useState(false);
  // Kept in a ref so the subscription is made once: a step sent while re-subscribing would be lost.
  const notifyRef = useLatest(notify);
  const runId = useRef(0);
  const pendingRuns = useRef(0);

  useEffect(() => {
    const subs = new Subscriptions();
    invoke('models_need_download').then(
      (answer) => {
        if (!subs.disposed) setNeedsDownload(answer === true);
      },
      (error) => console.error('Failed to check model status:', error),
    );
    listen('model-download-state', (payload) => {
      const next = mapDownloadPayload(payload);
      if (!next) return;
      setDownloadState(next);
      if (next.type === 'complete') {
        setNeedsDownload(false);
        notifyRef.current('Models ready', 'Speech models downloaded successfully.');
        void capture('model_download_complete');
      } else if (next.type === 'error') {
        notifyRef.current('Model download failed', next.error);
      }
    }).then(
      (unlisten) => subs.add(unlisten),
      (error) => console.warn('Unable to listen to model download events:', error),
    );
    listen('models-need-download', () => setNeedsDownload(true)).then(
      (unlisten) => subs.add(unlisten),
      (error) => console.warn('Unable to listen to model download requests:', error),
    );
    return () => subs.dispose();
  }, [notifyRef]);

  const startDownload = useCallback(async () => {
    const run = ++runId.current;
    pendingRuns.current += 1;
    setCallPending(true);
    setDownloadState({ type: 'fetching_manifest' });
    notifyRef.current('Model download started', 'Downloading speech models...');
    try {
      await invoke('download_models');
    } catch (error) {
      // The outcome of an older run must not overwrite the state of a newer one.
      if (run === runId.current) setDownloadState({ type: 'error', error: errorText(error) });
    } finally {
      pendingRuns.current -= 1;
      if (pendingRuns.current === 0) setCallPending(false);
    }
  }, [notifyRef]);

  const retryDownload = useCallback(async () => {
    setDownloadState(IDLE);
    await startDownload();
  }, [startDownload]);

  return { needsDownload, downloadState, isDownloading: isDownloading(downloadState), isCallPending, startDownload, retryDownload };
}
