/**
 * The stored settings as the page reads them, without React: the page's entry starts this
 * load before the interface script is loaded (see main.tsx).
 */
import { invoke } from '../bridge';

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

/** Why an update's launch-at-login switch was refused (its answer's "autostartError"), or null. */
export function autostartError(snapshot: unknown): string | null {
  const value = snapshot && typeof snapshot === 'object' ? (snapshot as Record<string, unknown>).autostartError : null;
  if (typeof value !== 'string') return null;
  return value || 'Failed to update autostart setting';
}

/** The stored settings, with launch at login as the system has it (the stored flag when that cannot be read). */
async function loadSettings(): Promise<Settings> {
  let loaded = normaliseSettings(await invoke('get_settings'));
  try {
    const autostart = await invoke('get_autostart_status');
    if (typeof autostart === 'boolean') loaded = { ...loaded, autostartEnabled: autostart };
  } catch {
    // The stored flag stays.
  }
  return loaded;
}

let preloaded: Promise<Settings> | null = null;

/**
 * Starts loading the settings as the page starts, before its interface script has even been
 * read, so that they are on their way meanwhile; the main view's first mount takes this load.
 */
export function preloadSettings(): void {
  if (preloaded) return;
  preloaded = loadSettings();
  preloaded.catch(() => {
    // Reported by the view that takes it.
  });
}

/** The preloaded load (once), or a new one. */
export function takeSettingsLoad(): Promise<Settings> {
  const load = preloaded ?? loadSettings();
  preloaded = null;
  return load;
}

