import type { WarmupStatus } from '../lib/warmup';
import { StatusCard } from './StatusCard';

export function WarmupCard({ status }: { status: WarmupStatus }) {
  const badge = status.state === 'error' ? 'Attention' : status.state === 'warming' ? 'Preparing' : 'Idle';
  return (
    <StatusCard tone={status.state} testId="warmup-card">
      <header className="card-header">
        <h3>Model</h3>
        <span className="badge">{badge}</span>
      </header>
      <p className="card-line">{status.message}</p>
      {status.progress !== null && (
        <div className="progress-block">
          <div className="progress-label">
            <span>Warm-up</span>
            <span>{status.progress}%</span>
          </div>
          <div className="progress-track" role="progressbar" aria-label="Warm-up" aria-valuemin={0} aria-valuemax={100} aria-valuenow={status.progress}>
            <div className="progress-fill" style={{ width: `${status.progress}%` }} />
          </div>
        </div>
      )}
    </StatusCard>
  );
}
