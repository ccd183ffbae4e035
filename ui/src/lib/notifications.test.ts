import { describe, expect, it, vi } from 'vitest';
import { createNotifier, ensurePermission, shouldShowNotification, type NotifierDeps, type Permission, type PermissionMemo } from './notifications';

describe('shouldShowNotification', () => {
  it.each([
    [false, true, true, false],
    [false, false, true, true],
    [false, true, false, true],
    [false, false, false, true],
    [true, false, false, false],
    [true, true, true, false],
  ])('silenced %s, focused %s, visible %s: %s', (silenced, focused, visible, expected) => {
    expect(shouldShowNotification(silenced, focused, visible)).toBe(expected);
  });
});

function deps(overrides: Partial<NotifierDeps> & { permission?: Permission; request?: string } = {}) {
  const show = vi.fn().mockResolvedValue(undefined);
  const requestPermission = vi.fn().mockResolvedValue(overrides.request ?? 'granted');
  const d: NotifierDeps = {
    api: { permission: overrides.permission ?? 'default', requestPermission, show },
    isFocused: overrides.isFocused ?? vi.fn().mockResolvedValue(false),
    isVisible: overrides.isVisible ?? vi.fn().mockResolvedValue(true),
    isPermissionGranted: overrides.isPermissionGranted ?? vi.fn().mockResolvedValue(false),
  };
  return { d, show, requestPermission };
}

describe('ensurePermission', () => {
  it.each<[string, Permission | null, Permission, unknown, string, boolean, Permission | null, boolean]>([
    // name, memo, api permission, plug-in answer, request answer, granted, memo after, asked the user
    ['memo granted', 'granted', 'default', false, 'denied', true, 'granted', false],
    ['memo denied', 'denied', 'granted', true, 'granted', false, 'denied', false],
    ['object already granted', null, 'granted', false, 'denied', true, 'granted', false],
    ['plug-in says granted', null, 'default', true, 'denied', true, 'granted', false],
    ['object denied: asks', null, 'denied', true, 'granted', true, 'granted', true],
    ['request denied', null, 'default', false, 'denied', false, 'denied', true],
    ['request dismissed: ask again next time', null, 'default', null, 'default', false, null, true],
  ])('%s', async (_, memoValue, permission, pluginAnswer, request, granted, memoAfter, asked) => {
    const { d, requestPermission } = deps({ permission, request, isPermissionGranted: vi.fn().mockResolvedValue(pluginAnswer) });
    const memo: PermissionMemo = { value: memoValue };
    await expect(ensurePermission(memo, d)).resolves.toBe(granted);
    expect(memo.value).toBe(memoAfter);
    expect(requestPermission).toHaveBeenCalledTimes(asked ? 1 : 0);
  });
});

describe('createNotifier', () => {
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('shows title and body when the window is in the background', async () => {
    const { d, show } = deps({ permission: 'granted' });
    createNotifier(false, { value: null }, d)('Recording started', 'Listening for speech...');
    await settle();
    expect(show).toHaveBeenCalledWith('Recording started', { title: 'Recording started', body: 'Listening for speech...' });
  });

  it.each([
    ['silenced', true, false],
    ['focused and visible', false, true],
  ])('shows nothing and asks no permission when %s', async (_, silenced, focused) => {
    const { d, show, requestPermission } = deps({ isFocused: vi.fn().mockResolvedValue(focused) });
    createNotifier(silenced, { value: null }, d)('t', 'b');
    await settle();
    expect(show).not.toHaveBeenCalled();
    expect(requestPermission).not.toHaveBeenCalled();
    expect(d.isPermissionGranted).not.toHaveBeenCalled();
  });

  it('counts failing window queries as not focused and not visible', async () => {
    const { d, show } = deps({ permission: 'granted', isFocused: vi.fn().mockRejectedValue(new Error('no')) });
    createNotifier(false, { value: null }, d)('t', 'b');
    await settle();
    expect(show).toHaveBeenCalledTimes(1);
  });

  it('warns instead of failing when showing fails', async () => {
    const { d } = deps({ permission: 'granted' });
    d.api.show = vi.fn().mockRejectedValue(new Error('refused'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    createNotifier(false, { value: null }, d)('t', 'b');
    await settle();
    expect(warn).toHaveBeenCalledWith('Notification failed', expect.any(Error));
    warn.mockRestore();
  });
});
