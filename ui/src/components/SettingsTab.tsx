import type { WarmupStatus } from '../lib/warmup';
import { MicCheckCard } from './MicCheckCard';
import { WarmupCard } from './WarmupCard';

/** The "Settings" tab: the warm-up card (until ready) and the microphone check card. */
export function SettingsTab({ warmupStatus }: { warmupStatus: WarmupStatus }) {
  return (
    <div className="card-column">
      {warmupStatus.state !== 'ready' && <WarmupCard status={warmupStatus} />}
      <MicCheckCard />
    </div>
  );
}
