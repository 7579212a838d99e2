/**
 * The main window's listeners of the back end's global engine events. They are registered once
 * per page load in the window labelled "main" and live as long as the page.
 */

import { invoke, listen, type ProcessExitPayload } from '../bridge';
import { translate } from '../utils/i18n';

/** Shows the engine's last output after it exited with code 1. */
export async function engine_exit_dialog(): Promise<void> {
  const [info, error] = await Promise.all([
    invoke('read_logs', { isError: false }).catch(() => ''),
    invoke('read_logs', { isError: true }).catch(() => ''),
  ]);
  console.debug({ info, error });
  let message = translate('connect_failed_retry');
  for (const text of [info, error]) {
    if (text.trim() !== '') message += `\n\n${text}`;
  }
  await invoke('plugin:dialog|message', { message, title: translate('error'), kind: 'error' });
}

export async function on_status_changed(payload: ProcessExitPayload | null, rebuildTray: () => unknown): Promise<void> {
  if (payload) {
    console.info('status-changed', payload);
    if (payload.code === 1) {
      try {
        await engine_exit_dialog();
      } catch (err) {
        console.error('[engine] exit dialog failed:', err);
      }
    }
  }
  await rebuildTray();
}

export function on_backend_log(payload: [number, string] | null): void {
  if (!payload) return;
  if (payload[0] === 1) console.error('backend-log', payload);
  else console.log('backend-log', payload);
}

/** Registers both listeners; `rebuildTray` rebuilds the tray menu after every `status-changed`. */
export async function start_engine_listeners(rebuildTray: () => unknown = () => undefined): Promise<void> {
  await listen('status-changed', (payload) => {
    on_status_changed(payload, rebuildTray).catch((err: unknown) => console.error('[engine] status-changed failed:', err));
  });
  await listen('backend-log', (payload) => on_backend_log(payload));
}
