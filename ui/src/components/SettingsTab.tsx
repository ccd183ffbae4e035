import { formatClockTime } from '../lib/format';
import type { WarmupStatus } from '../lib/warmup';
import type { HotkeyController } from '../state/useHotkey';
import type { MicCheckController } from '../state/useMicCheck';
import type { Settings, SettingsUpdate } from '../state/useSettings';
import { AnalyticsConsentCard } from './AnalyticsConsentCard';
import { MicCheckCard } from './MicCheckCard';
import { StatusCard } from './StatusCard';
import { WarmupCard } from './WarmupCard';

interface Props {
  warmupStatus: WarmupStatus;
  micCheck: MicCheckController;
  hotkey: HotkeyController;
  settings: Settings;
  isLoading: boolean;
  isSaved: boolean;
  error: string;
  updateSettings: (updates: SettingsUpdate) => Promise<void>;
}

/** The "Settings" tab: model warm-up (until ready), mic check, shortcut, analytics and preferences. */
export function SettingsTab({ warmupStatus, micCheck, hotkey, settings, isLoading, isSaved, error, updateSettings }: Props) {
  return (
    <div className="card-column">
      {warmupStatus.state !== 'ready' && <WarmupCard status={warmupStatus} />}
      <MicCheckCard micCheck={micCheck} />
      <HotkeyCard hotkey={hotkey} />
      <AnalyticsConsentCard />
      <PreferencesCard settings={settings} isLoading={isLoading} isSaved={isSaved} error={error} updateSettings={updateSettings} />
    </div>
  );
}

export function hotkeyHint(hotkey: Pick<HotkeyController, 'hotkeyInfo' | 'isCapturingHotkey' | 'hotkeyDraft' | 'hotkeyError'>): string {
  const { hotkeyInfo, isCapturingHotkey, hotkeyDraft, hotkeyError } = hotkey;
  if (hotkeyError) return hotkeyError;
  if (isCapturingHotkey) {
    return hotkeyDraft ? 'Press Save to confirm the new shortcut.' : 'Hold the new keys (include Ctrl, Alt, Shift, or Super).';
  }
  if (hotkeyInfo.ok) {
    return hotkeyInfo.lastTriggered !== null ? `Last triggered ${formatClockTime(hotkeyInfo.lastTriggered)}` : 'Use this shortcut from anywhere.';
  }
  return hotkeyInfo.message || 'Unable to register the hotkey.';
}

function HotkeyCard({ hotkey }: { hotkey: HotkeyController }) {
  const { hotkeyInfo, isCapturingHotkey, hotkeyDraft, hotkeyError } = hotkey;
  const tone = isCapturingHotkey ? 'warming' : hotkeyInfo.ok ? 'ready' : 'error';
  const stateWord = isCapturingHotkey ? 'Capturing' : hotkeyInfo.ok ? 'Listening' : 'Check binding';
  const mainLine = isCapturingHotkey ? (hotkeyDraft?.label ?? 'Press new shortcut...') : hotkeyInfo.accelerator || 'Ctrl + Space';
  return (
    <StatusCard tone={tone} testId="hotkey-card">
      <header className="card-header">
        <h3>Hotkey</h3>
        <span className="badge">{stateWord}</span>
      </header>
      <p className="hotkey-main font-serif" data-testid="hotkey-main">
        {mainLine}
      </p>
      <div className="card-buttons">
        {isCapturingHotkey ? (
          <>
            <button type="button" className="btn-parch" disabled={!hotkeyDraft} onClick={() => void hotkey.handleHotkeySave()}>
              Save hotkey
            </button>
            <button type="button" className="btn-parch-ghost" onClick={hotkey.cancelHotkeyCapture}>
              Cancel
            </button>
          </>
        ) : (
          <button type="button" className="btn-parch" onClick={hotkey.startHotkeyCapture}>
            Change hotkey
          </button>
        )}
      </div>
      <p className={hotkeyError ? 'text-error' : 'text-hint'} data-testid="hotkey-hint">
        {hotkeyHint(hotkey)}
      </p>
    </StatusCard>
  );
}

/** The preferences card's badge: "Saved" only once a change has been stored, until one fails. */
function preferencesBadge(isLoading: boolean, isSaved: boolean): string | null {
  if (isLoading) return 'Loading';
  return isSaved ? 'Saved' : null;
}

function PreferencesCard({ settings, isLoading, isSaved, error, updateSettings }: Omit<Props, 'warmupStatus' | 'micCheck' | 'hotkey'>) {
  const badge = preferencesBadge(isLoading, isSaved);
  return (
    <StatusCard tone="neutral" testId="settings-card">
      <header className="card-header">
        <h3>Preferences</h3>
        {badge !== null && <span className="badge">{badge}</span>}
      </header>
      <label className="checkbox preference">
        <input
          type="checkbox"
          checked={settings.autostartEnabled}
          disabled={isLoading}
          onChange={(event) => void updateSettings({ autostartEnabled: event.target.checked })}
        />
        Launch on startup
      </label>
      <label className="checkbox preference">
        <input
          type="checkbox"
          checked={settings.notificationsSilenced}
          disabled={isLoading}
          onChange={(event) => void updateSettings({ notificationsSilenced: event.target.checked })}
        />
        Silence notifications
      </label>
      {error && <p className="text-error">{error}</p>}
    </StatusCard>
  );
}
