import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, normaliseSettings, preloadSettings } from './settingsLoad';
import { useSettings } from './useSettings';

describe('settings snapshot normalisation', () => {
  it.each<[string, unknown, Partial<typeof DEFAULT_SETTINGS>]>([
    ['a full snapshot', { autostartEnabled: true, notificationsSilenced: true, onboardingCompleted: true, logPath: '/l/murlin.log' }, { autostartEnabled: true, notificationsSilenced: true, onboardingCompleted: true, logPath: '/l/murlin.log' }],
    ['missing flags are false, a missing path null', { onboardingCompleted: true }, { onboardingCompleted: true }],
    ['null flags and path', { autostartEnabled: null, notificationsSilenced: null, onboardingCompleted: null, logPath: null }, {}],
    ['not an object', null, {}],
    ['a text', 'settings', {}],
  ])('%s', (_, snapshot, expected) => {
    expect(normaliseSettings(snapshot)).toEqual({ ...DEFAULT_SETTINGS, ...expected });
  });
});

describe('settings loaded from the page start', () => {
  let calls: string[];
  let answers: Record<string, () => Promise<unknown>>;

  beforeEach(() => {
    calls = [];
    answers = {
      get_settings: () => Promise.resolve({ onboardingCompleted: true, autostartEnabled: false }),
      get_autostart_status: () => Promise.resolve(true),
    };
    window.webkit = {
      messageHandlers: {
        murlin: {
          postMessage: (text: string) => {
            const { cmd } = JSON.parse(text);
            calls.push(cmd);
            return answers[cmd]();
          },
        },
      },
    };
  });

  afterEach(() => {
    delete window.webkit;
  });

  it('asks before the view mounts, and the view takes that answer without asking again', async () => {
    preloadSettings();
    expect(calls).toEqual(['get_settings']);
    const { result } = renderHook(() => useSettings());
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.settings).toEqual({ ...DEFAULT_SETTINGS, onboardingCompleted: true, autostartEnabled: true });
    expect(calls).toEqual(['get_settings', 'get_autostart_status']);

    // A later mount (a remounted view) loads afresh.
    const again = renderHook(() => useSettings());
    await waitFor(() => expect(again.result.current.isLoading).toBe(false));
    expect(calls).toEqual(['get_settings', 'get_autostart_status', 'get_settings', 'get_autostart_status']);
  });

  // "Saved" is claimed only for the last update, and only when the back end stored it and did
  // what it asked: a launch-at-login switch the desktop refused shows its reason instead.
  const REFUSED = 'Failed to save settings: No space left on device';
  const SWITCH_REFUSED = 'Failed to update autostart setting: Failed to write the autostart entry: Permission denied';
  type Outcome = 'stored' | 'refused' | 'switch refused';
  const shown: Record<Outcome, [boolean, string]> = { stored: [true, ''], refused: [false, REFUSED], 'switch refused': [false, SWITCH_REFUSED] };
  it.each<[string, Outcome[]]>([
    ['a stored change', ['stored']],
    ['a refused change', ['refused']],
    ['a refusal after a stored change', ['stored', 'refused']],
    ['a stored change after a refusal', ['refused', 'stored']],
    ['a refused launch-at-login switch', ['switch refused']],
    ['a stored change after a refused switch', ['switch refused', 'stored']],
  ])('saved state: %s', async (_, outcomes) => {
    const { result } = renderHook(() => useSettings());
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.isSaved).toBe(false);
    const seen: Array<[boolean, string]> = [];
    for (const outcome of outcomes) {
      const snapshot = { autostartEnabled: false, onboardingCompleted: true, notificationsSilenced: true, logPath: null, autostartError: null };
      answers.update_settings = () =>
        outcome === 'stored'
          ? Promise.resolve(snapshot)
          : outcome === 'refused'
            ? Promise.reject(new Error(REFUSED))
            : Promise.resolve({ ...snapshot, autostartError: SWITCH_REFUSED });
      await act(() => result.current.updateSettings({ autostartEnabled: true, notificationsSilenced: true }));
      seen.push([result.current.isSaved, result.current.error]);
      // The box shows the desktop's state: launch at login stayed off.
      if (outcome !== 'refused') expect(result.current.settings.autostartEnabled).toBe(false);
    }
    expect(seen).toEqual(outcomes.map((outcome) => shown[outcome]));
  });

  it('a load failure is not saved', async () => {
    answers.get_settings = () => Promise.reject(new Error('Settings store init failed: disk'));
    const { result } = renderHook(() => useSettings());
    await waitFor(() => expect(result.current.error).toBe('Settings store init failed: disk'));
    expect(result.current.isSaved).toBe(false);
  });

  it('a preloaded failure reaches the view as its error', async () => {
    answers.get_settings = () => Promise.reject(new Error('Settings store init failed: disk'));
    preloadSettings();
    const { result } = renderHook(() => useSettings());
    await waitFor(() => expect(result.current.error).toBe('Settings store init failed: disk'));
    expect(result.current.isLoading).toBe(false);
    expect(calls).toEqual(['get_settings']);
  });
});
