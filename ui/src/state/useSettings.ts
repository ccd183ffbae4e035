/** The main view's settings: the load the page's start began (or a new one), and their updates. */
import { useCallback, useEffect, useState } from 'react';
import { errorText, invoke } from '../bridge';
import { autostartError, DEFAULT_SETTINGS, normaliseSettings, takeSettingsLoad, type Settings, type SettingsUpdate } from './settingsLoad';

export { DEFAULT_SETTINGS, normaliseSettings } from './settingsLoad';
export type { Settings, SettingsUpdate } from './settingsLoad';

// "saved": ready, and the last update the back end answered was stored.
type Kind = 'loading' | 'ready' | 'saved' | 'error';

export function useSettings() {
  const [kind, setKind] = useState<Kind>('loading');
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const [error, setError] = useState('');

  useEffect(() => {
    let disposed = false;
    takeSettingsLoad().then(
      (loaded) => {
        if (disposed) return;
        setSettings(loaded);
        setError('');
        setKind('ready');
      },
      (failure) => {
        if (disposed) return;
        setError(errorText(failure) || 'Unable to load settings');
        setKind('error');
      },
    );
    return () => {
      disposed = true;
    };
  }, []);

  const updateSettings = useCallback(async (updates: SettingsUpdate) => {
    try {
      const snapshot = await invoke('update_settings', { updates });
      setSettings(normaliseSettings(snapshot));
      // A launch-at-login switch the desktop refused: the box shows the desktop's state, and the
      // card the reason, not "Saved".
      const refused = autostartError(snapshot);
      setError(refused ?? '');
      setKind(refused === null ? 'saved' : 'error');
    } catch (failure) {
      setError(errorText(failure) || 'Unable to update settings');
      setKind('error');
    }
  }, []);

  return { settings, isLoading: kind === 'loading', isSaved: kind === 'saved', error: kind === 'error' ? error : '', updateSettings };
}
