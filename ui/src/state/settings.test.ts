import { describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, normaliseSettings } from './useSettings';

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
