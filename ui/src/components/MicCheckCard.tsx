import { formatClockTime } from '../lib/format';
import type { MicCheckController } from '../state/useMicCheck';
import { StatusCard } from './StatusCard';

export function MicCheckCard({ micCheck }: { micCheck: MicCheckController }) {
  const { active, error, meter } = micCheck;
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
      <button type="button" className={active ? 'btn-parch-ghost' : 'btn-parch'} onClick={() => void (active ? micCheck.stop() : micCheck.start())}>
        {active ? 'Stop Mic Check' : 'Start Mic Check'}
      </button>
      {error ? <p className="text-error">{error}</p> : <p className="text-hint">Run this before recording if the mic seems off.</p>}
    </StatusCard>
  );
}
