import { invoke } from '../bridge';

/**
 * Puts text on the clipboard through the host. The page's own clipboard is not used: the web
 * view refuses it (NotAllowedError) outside a user gesture it recognises, which a click that first
 * awaits a read of the database is not.
 */
export async function write_clipboard(text: string): Promise<void> {
  await invoke('plugin:clipboard-manager|write_text', { text });
}
