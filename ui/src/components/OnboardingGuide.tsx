import { useState } from 'react';

interface Props {
  isOpen: boolean;
  error: string;
  completeOnboarding: () => Promise<void>;
  skipOnboarding: () => Promise<void>;
}

/** The first-start layer. Until the full guide is written it offers only its two ways out. */
export function OnboardingGuide({ isOpen, error, completeOnboarding, skipOnboarding }: Props) {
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
      <div className="layer-card glass-panel">
        <p className="font-serif text-small">Welcome to Murlin</p>
        <h2 id="onboarding-title" className="font-serif">
          Your first dictation
        </h2>
        {error && (
          <p role="alert" className="text-error">
            {error}
          </p>
        )}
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
