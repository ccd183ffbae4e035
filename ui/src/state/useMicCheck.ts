/**
 * The microphone check of the main view. Its state outlives the Settings tab, so a check that is
 * still running in the back end is shown as running when the card is drawn again.
 */
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen } from '../bridge';
import { capture } from '../lib/analytics';
import { Subscriptions } from '../lib/subscriptions';

export const DECAY_INTERVAL_MS = 90;
const LEVEL_DECAY = 0.05;
const PEAK_DECAY = 0.02;

const clamp01 = (value: number) => Math.min(1, Math.max(0, value));

export interface Meter {
  level: number;
  peak: number;
  updatedAt: number | null;
}

const RESET: Meter = { level: 0, peak: 0, updatedAt: null };

export interface MicCheckController {
  active: boolean;
  error: string;
  meter: Meter;
  start(): Promise<void>;
  stop(): Promise<void>;
}

export function useMicCheck(): MicCheckController {
  const [active, setActive] = useState(false);
  const [error, setError] = useState('');
  const [meter, setMeter] = useState<Meter>(RESET);
  const busy = useRef(false);

  useEffect(() => {
    // A check left running by an earlier page (a reload) has no card showing it: end it.
    invoke('stop_mic_check').catch((failure) => console.warn('Unable to stop Mic Check:', failure));
  }, []);

  useEffect(() => {
    if (!active) return;
    const subs = new Subscriptions();
    listen<{ level?: unknown; peak?: unknown } | null>('mic-level', (payload) => {
      const level = clamp01(typeof payload?.level === 'number' && Number.isFinite(payload.level) ? payload.level : 0);
      const peak = clamp01(typeof payload?.peak === 'number' && Number.isFinite(payload.peak) ? payload.peak : level);
      setMeter({ level, peak, updatedAt: Date.now() });
    }).then(
      (unlisten) => subs.add(unlisten),
      (failure) => console.warn('Unable to listen to microphone levels:', failure),
    );
    const timer = setInterval(() => {
      setMeter((m) => ({ ...m, level: Math.max(0, m.level - LEVEL_DECAY), peak: Math.max(0, m.peak - PEAK_DECAY) }));
    }, DECAY_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      subs.dispose();
    };
  }, [active]);

  const start = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    setError('');
    try {
      await invoke('start_mic_check');
      setActive(true);
    } catch (failure) {
      setError(errorText(failure) || 'Unable to start Mic Check');
    } finally {
      busy.current = false;
    }
  }, []);

  const stop = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      await invoke('stop_mic_check');
      setActive(false);
      setMeter(RESET);
      void capture('mic_check_complete');
    } catch (failure) {
      setError(errorText(failure) || 'Unable to stop Mic Check');
    } finally {
      busy.current = false;
    }
  }, []);

  return { active, error, meter, start, stop };
}
