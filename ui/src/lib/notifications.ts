/**
 * System notifications raised by the page. The notification plug-in's commands stand behind a
 * small page-side object shaped like the web `Notification` API (permission, request, show).
 */
import { invoke, PluginCommand, WINDOW_LABEL } from '../bridge';

export type Permission = 'granted' | 'denied' | 'default';

export interface NotificationApi {
  permission: Permission;
  requestPermission(): Promise<string>;
  show(title: string, options: { title: string; body: string }): Promise<void>;
}

/** The plug-in's page object; its permission is read once when the page loads. */
export const notificationPlugin: NotificationApi = {
  permission: 'default',
  async requestPermission() {
    const answer = await invoke<string>(PluginCommand.notificationRequestPermission);
    if (answer === 'granted' || answer === 'denied') notificationPlugin.permission = answer;
    return answer;
  },
  async show(_title, options) {
    await invoke(PluginCommand.notificationNotify, { options });
  },
};

export async function loadNotificationPermission(api: NotificationApi = notificationPlugin): Promise<void> {
  if (api.permission !== 'default') return;
  try {
    const granted = await invoke<boolean | null>(PluginCommand.notificationIsPermissionGranted);
    api.permission = granted === true ? 'granted' : granted === false ? 'denied' : 'default';
  } catch {
    // The permission stays "default"; the first notification asks again.
  }
}

/** Show only when not silenced and the window is not both focused and visible. */
export function shouldShowNotification(silenced: boolean, focused: boolean, visible: boolean): boolean {
  return !silenced && !(focused && visible);
}

export interface PermissionMemo {
  value: Permission | null;
}

export interface NotifierDeps {
  api: NotificationApi;
  isFocused(): Promise<boolean>;
  isVisible(): Promise<boolean>;
  isPermissionGranted(): Promise<unknown>;
}

export const defaultNotifierDeps: NotifierDeps = {
  api: notificationPlugin,
  isFocused: () => invoke<boolean>(PluginCommand.windowIsFocused, { label: WINDOW_LABEL }),
  isVisible: () => invoke<boolean>(PluginCommand.windowIsVisible, { label: WINDOW_LABEL }),
  isPermissionGranted: () => invoke(PluginCommand.notificationIsPermissionGranted),
};

/** Whether notifications may be shown, asking the user when nothing is known yet. */
export async function ensurePermission(memo: PermissionMemo, deps: NotifierDeps): Promise<boolean> {
  if (memo.value === 'granted') return true;
  if (memo.value === 'denied') return false;
  const granted =
    deps.api.permission !== 'default' ? deps.api.permission === 'granted' : (await deps.isPermissionGranted()) === true;
  if (granted) {
    memo.value = 'granted';
    return true;
  }
  const answer = await deps.api.requestPermission();
  if (answer === 'granted' || answer === 'denied') memo.value = answer;
  return answer === 'granted';
}

export type Notify = (title: string, body: string) => void;

export function createNotifier(silenced: boolean, memo: PermissionMemo, deps: NotifierDeps = defaultNotifierDeps): Notify {
  return (title, body) => {
    void (async () => {
      try {
        const [focused, visible] = await Promise.all([deps.isFocused(), deps.isVisible()]).then(
          ([f, v]) => [f === true, v === true],
          () => [false, false],
        );
        if (!shouldShowNotification(silenced, focused, visible)) return;
        if (!(await ensurePermission(memo, deps))) return;
        await deps.api.show(title, { title, body });
      } catch (error) {
        console.warn('Notification failed', error);
      }
    })();
  };
}
