import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createNotifier, type PermissionMemo } from '../lib/notifications';
import { useHistoryController } from '../state/useHistoryController';
import { captureInstall } from '../lib/analytics';
import { useHotkey } from '../state/useHotkey';
import { useMicCheck } from '../state/useMicCheck';
import { useRecordingController } from '../state/useRecordingController';
import { useSettings } from '../state/useSettings';
import { useWarmupStatus } from '../state/useWarmupStatus';
import { HistoryTab } from './HistoryTab';
import { ModelDownloadOverlay } from './ModelDownloadOverlay';
import { OnboardingGuide } from './OnboardingGuide';
import { RecordingConsole } from './RecordingConsole';
import { SettingsTab } from './SettingsTab';

type PanelId = 'history' | 'system';
const PANELS: ReadonlyArray<{ id: PanelId; label: string }> = [
  { id: 'history', label: 'History' },
  { id: 'system', label: 'Settings' },
];

export function MainView() {
  const [activePanel, setActivePanel] = useState<PanelId>('history');
  const { settings, isLoading, isSaved, error, updateSettings } = useSettings();
  const hotkey = useHotkey();
  const { hotkeyInfo, markHotkeyTriggered } = hotkey;
  const { warmupStatus, updateWarmupState } = useWarmupStatus();
  const permissionMemo = useRef<PermissionMemo>({ value: null });
  const notify = useMemo(() => createNotifier(settings.notificationsSilenced, permissionMemo.current), [settings.notificationsSilenced]);
  const controller = useRecordingController({ notify, updateWarmupState, markHotkeyTriggered });
  const history = useHistoryController();
  const micCheck = useMicCheck();

  useEffect(() => {
    void captureInstall();
  }, []);

  const startupChecksPending = isLoading;
  const isOnboardingOpen = !isLoading && !settings.onboardingCompleted;
  const isWorkingViewOpen = !startupChecksPending && !isOnboardingOpen;

  useEffect(() => {
    document.body.dataset.appReady = 'true';
    document.body.dataset.startupChecksPending = String(startupChecksPending);
  }, [startupChecksPending]);

  // While a new shortcut is being captured the console shows the captured keys (none before the first).
  const hotkeyDisplay = hotkey.isCapturingHotkey ? (hotkey.hotkeyDraft?.label ?? null) : hotkeyInfo.accelerator;
  const completeOnboarding = useCallback(() => updateSettings({ onboardingCompleted: true }), [updateSettings]);

  return (
    <>
      <OnboardingGuide
        isOpen={isOnboardingOpen}
        error={error}
        hotkeyDisplay={hotkeyInfo.accelerator}
        completeOnboarding={completeOnboarding} skipOnboarding={completeOnboarding} />
      <ModelDownloadOverlay notify={notify} />
      {isWorkingViewOpen ? (
        <div className="layout">
          <div className="layout-grid" data-testid="layout-grid">
            <RecordingConsole controller={controller} warmupStatus={warmupStatus} hotkeyDisplay={hotkeyDisplay} />
            <section className="side-panel glass-panel" aria-label="History and settings">
              <div className="tab-list" role="tablist">
                {PANELS.map(({ id, label }) => (
                  <button
                    key={id}
                    type="button"
                    role="tab"
                    aria-selected={activePanel === id}
                    className={activePanel === id ? 'tab tab-selected' : 'tab'}
                    onClick={() => setActivePanel(id)}
                  >
                    {label}
                  </button>
                ))}
              </div>
              {activePanel === 'history' ? <HistoryTab history={history} /> : (
                <SettingsTab
                  warmupStatus={warmupStatus}
                  micCheck={micCheck}
                  hotkey={hotkey}
                  settings={settings}
                  isLoading={isLoading}
                  isSaved={isSaved}
                  error={error}
                  updateSettings={updateSettings}
                />
              )}
            </section>
          </div>
        </div>
      ) : startupChecksPending ? (
        <div className="layout">
          <div className="busy-placeholder" aria-busy="true" aria-live="polite">
            <p className="text-small">Getting Murlin ready…</p>
          </div>
        </div>
      ) : null}
    </>
  );
}
