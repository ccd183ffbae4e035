import { invoke, PluginCommand } from '../bridge';

/** Writes text with the clipboard plug-in, falling back to the web view's own clipboard. */
export async function writeClipboardText(text: string): Promise<void> {
  try {
    await invoke(PluginCommand.clipboardWriteText, { text });
  } catch (pluginError) {
    const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
    if (!clipboard || typeof clipboard.writeText !== 'function') throw pluginError;
    await clipboard.writeText(text);
  }
}
