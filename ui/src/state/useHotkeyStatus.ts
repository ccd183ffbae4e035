/** The registered shortcut as the back end reports it. */
import { useCallback, useEffect, useState } from 'react';
import { invoke, listen } from '../bridge';
import { Subscriptions } from '../lib/subscriptions';

export interface HotkeyInfo {
  ok: boolean;
  message: string;
  accelerator: string;
  lastTriggered: number | null;
}

export const INITIAL_HOTKEY: HotkeyInfo = { ok: true, message: 'Awaiting hotkey registration...', accelerator: 'Ctrl + Space', lastTriggered: null };

function label(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

export function useHotkeyStatus() {
  const [hotkeyInfo, setHotkeyInfo] = useState<HotkeyInfo>(INITIAL_HOTKEY);

  useEffect(() => {
    const subs = new Subscriptions('Failed to remove hotkey status listener');
    (async () => {
      try {
        const status = (await invoke('get_hotkey_status')) as Record<string, unknown> | null;
        if (!subs.disposed && status && typeof status === 'object') {
          setHotkeyInfo((info) => ({
            ...info,
            ok: typeof status.ok === 'boolean' ? status.ok : info.ok,
            message: typeof status.message === 'string' ? status.message : info.message,
            accelerator: label(status.accelerator) ?? info.accelerator,
          }));
        }
      } catch (error) {
        console.warn('Unable to retrieve hotkey status:', error);
      }
    })();
    listen<Record<string, unknown> | null>('hotkey-status', (payload) => {
      const p = payload && typeof payload === 'object' ? payload : {};
      setHotkeyInfo((info) => ({
        ...info,
        ok: p.ok !== false,
        message: typeof p.message === 'string' && p.message !== '' ? p.message : 'Ctrl + Space hotkey ready',
        accelerator: label(p.accelerator) ?? info.accelerator,
      }));
    }).then(
      (unlisten) => subs.add(unlisten),
      (error) => console.warn('Unable to listen to hotkey status events:', error),
    );
    return () => subs.dispose();
  }, []);

  const markHotkeyTriggered = useCallback(() => {
    setHotkeyInfo((info) => ({ ...info, lastTriggered: Date.now() }));
  }, []);

  return { hotkeyInfo, markHotkeyTriggered };
}
