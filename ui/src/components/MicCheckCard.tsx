import { useEffect, useState } from 'react';
import { capture } from '../lib/analytics';
import { errorText, invoke, listen } from '../bridge';
import { formatClockTime } from '../lib/format';
import { Subscriptions } from '../lib/subscriptions';
import { StatusCard } from './StatusCard';

export const DECAY_INTERVAL_MS = 90;
const LEVEL_DECAY = 0.05;
const PEAK_DECAY = 0.02;

const clamp01 = (value: number) => Math.min(1, Math.max(0, value));

interface Meter {
  level: number;
  peak: number;
  updatedAt: number | null;
}

const RESET: Meter = { level: 0, peak: 0, updatedAt: null };

export function MicCheckCard() {
  const [active, setActive] = useState(false);
  const [error, setError] = useState('');
  const [meter, setMeter] = useState<Meter>(RESET);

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

  const start = async () => {
    setError('');
    try {
      await invoke('start_mic_check');
      setActive(true);
    } catch (failure) {
      setError(errorText(failure) || 'Unable to start Mic Check');
    }
  };

  const stop = async () => {
    try {
      await invoke('stop_mic_check');
      setActive(false);
      setMeter(RESET);
      void capture('mic_check_complete');
    } catch (failure) {
      setError(errorText(failure) || 'Unable to stop Mic Check');
    }
  };

  const tone = error ? 'error' : active ? 'warming' : 'neutral';
  const levelPercent = Math.round(meter.level * 100);
  return (
    <StatusCard tone={tone} testId="mic-check-card">
      <header className="card-header">
        <h3>Mic check</h3>
        <span className="badge">{active ? 'Live' : 'Idle'}</span>
      </header>
      <p className="card-line">Speak to verify input.</p>
      <div className="meter-track" role="meter" aria-label="Microphone volume" aria-valuemin={0} aria-valuemax={100} aria-valuenow={levelPercent}>
        <div className="meter-fill" style={{ width: `${levelPercent}%` }} />
      </div>
      <div className="meter-foot">
        <span data-testid="mic-peak">Peak: {Math.round(meter.peak * 100)}%</span>
        <span>{meter.updatedAt !== null ? `Updated ${formatClockTime(meter.updatedAt)}` : 'Waiting for input'}</span>
      </div>
      <button type="button" className={active ? 'btn-parch-ghost' : 'btn-parch'} onClick={() => void (active ? stop() : start())}>
        {active ? 'Stop Mic Check' : 'Start Mic Check'}
      </button>
      {error ? <p className="text-error">{error}</p> : <p className="text-hint">Run this before recording if the mic seems off.</p>}
    </StatusCard>
  );
}
