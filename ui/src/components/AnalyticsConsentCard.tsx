import { useId, useState } from 'react';
import { captureInstall, readConsent, writeConsent } from '../lib/analytics';
import { StatusCard } from './StatusCard';

/** The opt-in for setup milestones; the same stored choice wherever the card stands. */
export function AnalyticsConsentCard() {
  const [consent, setConsent] = useState(readConsent);
  const [failed, setFailed] = useState(false);
  const boxId = useId();

  const change = (value: boolean) => {
    try {
      writeConsent(value);
    } catch {
      setFailed(true);
      return;
    }
    setConsent(value);
    setFailed(false);
    if (value) void captureInstall();
  };

  return (
    <StatusCard tone="neutral" testId="analytics-card">
      <div className="consent-row">
        <label htmlFor={boxId} className="consent-label">
          Share setup milestones
        </label>
        <input id={boxId} type="checkbox" checked={consent} onChange={(event) => change(event.target.checked)} />
      </div>
      <p className="text-hint">
        Optional and off by default. When enabled, sends setup milestones to PostHog using a random app identifier. No audio, transcripts or
        clipboard contents are included. You can turn it off here at any time.
      </p>
      {failed && (
        <p role="alert" className="text-error">
          Could not save this preference. Analytics remains off unless previously enabled.
        </p>
      )}
    </StatusCard>
  );
}
