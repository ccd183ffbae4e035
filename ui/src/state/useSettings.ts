/** The stored settings, loaded once when the main view mounts. */
import { useCallback, useEffect, useState } from 'react';
import { errorText, invoke } from '../bridge';

export interface Settings {
  autostartEnabled: boolean;
  notificationsSilenced: boolean;
  onboardingCompleted: boolean;
  logPath: string | null;
}

export const DEFAULT_SETTINGS: Settings = {
  autostartEnabled: false,
  notificationsSilenced: false,
  onboardingCompleted: false,
  logPath: null,
};

export function normaliseSettings(snapshot: unknown): Settings {
  const s = (snapshot && typeof snapshot === 'object' ? snapshot : {}) as Record<string, unknown>;
  return {
    autostartEnabled: s.autostartEnabled === true,
    notificationsSilenced: s.notificationsSilenced === true,
    onboardingCompleted: s.onboardingCompleted === true,
    logPath: typeof s.logPath === 'string' ? s.logPath : null,
  };
}

export type SettingsUpdate = Partial<Omit<Settings, 'logPath'>>;

type Kind = 'loading' | 'ready' | 'error';

export function useSettings() {
  const [kind, setKind] = useState<Kind>('loading');
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const [error, setError] = useState('');

  useEffect(() => {
    let disposed = false;
    (async () => {
      try {
        let loaded = normaliseSettings(await invoke('get_settings'));
        try {
          const autostart = await invoke('get_autostart_status');
          if (typeof autostart === 'boolean') loaded = { ...loaded, autostartEnabled: autostart };
        } catch {
          // The stored flag stays.
        }
        if (disposed) return;
        setSettings(loaded);
        setError('');
        setKind('ready');
      } catch (failure) {
        if (disposed) return;
        setError(errorText(failure) || 'Unable to load settings');
        setKind('error');
      }
    })();
    return () => {
      disposed = true;
    };
  }, []);

  const updateSettings = useCallback(async (updates: SettingsUpdate) => {
    try {
      const snapshot = await invoke('update_settings', { updates });
      setSettings(normaliseSettings(snapshot));
      setError('');
      setKind('ready');
    } catch (failure) {
      setError(errorText(failure) || 'Unable to update settings');
      setKind('error');
    }
  }, []);

  return { settings, isLoading: kind === 'loading', error: kind === 'error' ? error : '', updateSettings };
}
