import { invoke } from '../../bridge';

/**
 * Writes text to the clipboard: the page's own clipboard, else the host's. Fails with the page's
 * error when neither can.
 */
export async function write_clipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch (err) {
    try {
      await invoke('plugin:clipboard-manager|write_text', { text });
    } catch {
      throw err;
    }
  }
}
