import { useState } from 'react';
import { AnalyticsConsentCard } from './AnalyticsConsentCard';

interface Props {
  isOpen: boolean;
  error: string;
  hotkeyDisplay: string | null;
  completeOnboarding: () => Promise<void>;
  skipOnboarding: () => Promise<void>;
}

/** The first-start guide; it closes when the stored settings say onboarding is complete. */
export function OnboardingGuide({ isOpen, error, hotkeyDisplay, completeOnboarding, skipOnboarding }: Props) {
  const [saving, setSaving] = useState(false);
  if (!isOpen) return null;
  const run = async (operation: () => Promise<void>) => {
    setSaving(true);
    try {
      await operation();
    } finally {
      setSaving(false);
    }
  };
  return (
    <dialog open className="full-layer onboarding-layer" aria-labelledby="onboarding-title">
      <div className="layer-card glass-panel onboarding-card">
        <div className="onboarding-content">
          <p className="font-serif onboarding-kicker">Welcome to Murlin</p>
          <h2 id="onboarding-title" className="font-serif onboarding-title">
            Your first dictation
          </h2>
          <p>
            Turn a short sentence into text you can paste into your work. Audio is transcribed on your device. The first setup needs an internet
            connection to download the speech model.
          </p>
          <ol className="onboarding-steps">
            <li>
              <strong>Get ready.</strong> Let the speech model finish downloading and wait for the recorder to be ready.
            </li>
            <li>
              <strong>Say one sentence.</strong> Click Start Recording and say, “This is my first dictation.” Click Stop Recording when finished. You
              can also use <kbd className="chip">{hotkeyDisplay || 'Ctrl + Space'}</kbd> to start and stop.
            </li>
            <li>
              <strong>Check and paste.</strong> Read your transcription, then paste into a blank document. If it was not copied automatically, click
              Copy first. Use Ctrl+V on Windows or Command+V on macOS.
            </li>
          </ol>
          <p className="text-hint">No sound? Open Settings and use Mic Check to test your microphone.</p>
          <AnalyticsConsentCard />
          {error && (
            <p role="alert" className="alert-error">
              {error}
            </p>
          )}
        </div>
        <div className="layer-footer">
          <button type="button" className="btn-parch-ghost" disabled={saving} onClick={() => void run(skipOnboarding)}>
            Skip guide
          </button>
          <button type="button" className="btn-parch" disabled={saving} onClick={() => void run(completeOnboarding)}>
            {saving ? 'Saving…' : 'Continue to setup'}
          </button>
        </div>
      </div>
    </dialog>
  );
}
