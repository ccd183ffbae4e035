/*
 * The page's bridge to the back end.
 *
 * CONTRACT (the shell's WebKitGTK side implements the other half)
 *
 * Commands
 *   The page posts one message per call to the script message handler "murlin",
 *   registered with reply (webkit_user_content_manager_register_script_message_handler
 *   with a world name, "script-message-with-reply-received"):
 *
 *     window.webkit.messageHandlers.murlin.postMessage(text)
 *
 *   where text is a JSON string: {"cmd": "<name>", "args": {...}}. "args" is always an
 *   object ({} when the command takes none). postMessage returns a Promise:
 *     - success: the shell replies with the command's answer as a JavaScript value
 *       (jsc_value_new_from_json of the answer's JSON: true, "Recording started",
 *       an object, an array, or null);
 *     - failure: the shell replies with webkit_script_message_reply_return_error_message
 *       and the bare error text; the promise rejects and the page reads the text from
 *       the rejection (a string or an Error's message).
 *
 *   The application's own commands (names and argument keys as the back end reads them):
 *     start_recording {}                 stop_recording {}              is_recording {}
 *     start_mic_check {}                 stop_mic_check {}              is_sherpa_ready {}
 *     transcribe_imported_audio {path, options: {autoCopy: false, historyMode: "save"|"private"}}
 *     cancel_imported_audio_transcription {}
 *     models_need_download {}            download_models {}
 *     get_transcription_history {limit: 100}
 *     search_transcription_history {query}
 *     delete_transcription_entry {id}
 *     get_settings {}                    update_settings {updates: {...}}
 *     get_autostart_status {}            get_hotkey_status {}
 *     set_hotkey {combo}                 set_hotkey_capture_active {active}
 *
 *   Plug-in commands the page calls (same message, same reply rules):
 *     "plugin:window|is_focused"                  {label: "main"}   -> boolean
 *     "plugin:window|is_visible"                  {label: "main"}   -> boolean
 *     "plugin:notification|is_permission_granted" {}                -> true | false | null
 *     "plugin:notification|request_permission"    {}                -> "granted" | "denied" | "default"
 *     "plugin:notification|notify"                {options: {title, body}} -> null
 *     "plugin:clipboard-manager|write_text"       {text}            -> null
 *     "plugin:dialog|open"                        {options: {directory: false, multiple: false,
 *                                                   filters: [{name: "Supported audio",
 *                                                   extensions: ["wav", "mp3", "m4a", "aac"]}]}}
 *                                                 -> the chosen path (string) or null when dismissed
 *   Any other "plugin:..." name must be refused by the shell (rejected promise).
 *
 * Events
 *   The shell's bridge script holds the events of each name until the page subscribes to it:
 *   window.__murlin_subscribe(name) answers that name's held payloads, in order (none are
 *   lost between the page's start and its first listener). After that the shell delivers every
 *   event of a subscribed name by calling, in the page's main world,
 *
 *     window.__murlin_event("<event-name>", <payload as a JSON literal>)
 *
 *   e.g. window.__murlin_event("transcription-partial", {"text":"hi","is_final":true,"aggregate":"hi"})
 *   or   window.__murlin_event("history-updated", null).
 *   The payload is a JavaScript value (not a string holding JSON, unless the payload itself is a
 *   string, as for "transcription-progress" texts, "stop-recording" and "recording-error").
 *   Events are broadcast: the page keeps its own listener table, so the shell needs no
 *   "plugin:event|listen" / "plugin:event|unlisten" commands; an event of a subscribed name
 *   that has no listener left is dropped.
 */

export type UnlistenFn = () => void;
export type EventCallback<T = unknown> = (payload: T) => void;

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __murlin_event?: (name: string, payload: unknown) => void;
    __murlin_subscribe?: (name: string) => unknown[];
  }
}

export const HANDLER_NAME = 'murlin';
export const EVENT_FUNCTION = '__murlin_event';

/** The text form of a rejection or thrown value. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error === null || error === undefined) return '';
  if (typeof error === 'object' && 'message' in error && typeof (error as { message: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return typeof error === 'object' ? JSON.stringify(error) : String(error);
  } catch {
    return String(error);
  }
}

function handler(): MessageHandler {
  const h = window.webkit?.messageHandlers?.[HANDLER_NAME];
  if (!h || typeof h.postMessage !== 'function') {
    throw new Error('The desktop bridge is not available');
  }
  return h;
}

/** Calls a back-end or plug-in command; rejects with an Error holding the bare error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    const answer = await handler().postMessage(JSON.stringify({ cmd, args }));
    return (answer === undefined ? null : answer) as T;
  } catch (error) {
    throw new Error(errorText(error));
  }
}

const listeners = new Map<string, Set<EventCallback>>();

function dispatch(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const cb of [...set]) {
    try {
      cb(payload === undefined ? null : payload);
    } catch (error) {
      console.error(`Listener for "${name}" failed:`, error);
    }
  }
}

/** Installs the page function the shell calls for every event. Idempotent. */
export function installEventFunction(): void {
  if (typeof window !== 'undefined') {
    window.__murlin_event = dispatch;
  }
}

/** Registers a listener for a back-end event; resolves to the function that removes it. */
export async function listen<T = unknown>(name: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  installEventFunction();
  let set = listeners.get(name);
  let held: unknown[] = [];
  if (!set) {
    set = new Set();
    listeners.set(name, set);
    held = window.__murlin_subscribe?.(name) ?? [];
  }
  // Wrap so the same callback can be registered twice and removed once per registration.
  const entry: EventCallback = (payload) => callback(payload as T);
  set.add(entry);
  // Events sent before this first listener, in their order, ahead of any later event.
  if (held.length > 0) queueMicrotask(() => held.forEach((payload) => dispatch(name, payload)));
  return () => {
    const current = listeners.get(name);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) listeners.delete(name);
  };
}

/** Plug-in commands used by the page. */
export const PluginCommand = {
  windowIsFocused: 'plugin:window|is_focused',
  windowIsVisible: 'plugin:window|is_visible',
  notificationIsPermissionGranted: 'plugin:notification|is_permission_granted',
  notificationRequestPermission: 'plugin:notification|request_permission',
  notificationNotify: 'plugin:notification|notify',
  clipboardWriteText: 'plugin:clipboard-manager|write_text',
  dialogOpen: 'plugin:dialog|open',
} as const;

export const WINDOW_LABEL = 'main';
