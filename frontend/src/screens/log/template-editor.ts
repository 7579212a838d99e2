/**
 * What the template editor of the log window does with the store, the network and dropped files.
 * Every failure is an Error whose message is the text the user sees (these texts are English).
 */

import { invoke } from '../../bridge';
import { http_request } from '../../bridge/http-request';
import {
  compact_template_text,
  default_template_url,
  LOCAL_FILE_PATH,
  read_template_path,
  save_template_path,
  template_cache_key,
} from '../../config/templates';
import type { TemplateMode } from '../../config/template-mode';
import { read_setting, write_setting } from '../../utils/settings-store';

export const MODE_LABELS: Record<TemplateMode, string> = {
  mixed: 'Mixed Rules',
  tun: 'TUN Rules',
  'mixed-global': 'Mixed Global',
  'tun-global': 'TUN Global',
};

export const SYNC_TIMEOUT_MS = 5_000;
/** Dropped files and fetched templates larger than this are refused. */
export const MAX_TEMPLATE_BYTES = 5 * 1024 * 1024;

export const TEXTS = {
  emptyPath: 'Template path cannot be empty',
  syncing: 'Syncing template...',
  synced: 'Template synced successfully',
  onlyHttps: 'Only HTTPS URLs are supported',
  invalid: 'Invalid JSON/JSONC format',
  saving: 'Saving template path...',
  saved: 'Template path saved successfully',
  restored: 'Restored to default template path',
  onlyJson: 'Only JSON/JSONC files are supported',
  fileLoaded: 'File loaded and saved successfully',
  noContent: 'No content to copy',
  copying: 'Copying config...',
  tooLarge: `Template is larger than ${MAX_TEMPLATE_BYTES / 1024 / 1024} MiB`,
  cancelled: 'request cancelled',
} as const;

/** A compact JSON text shown with two-space indentation; empty stays empty. */
export function pretty(text: string): string {
  if (text === '') return '';
  return JSON.stringify(JSON.parse(text), null, 2);
}

export interface ModeView {
  path: string;
  defaultPath: string;
  content: string;
}

/** The mode's path, its default path and its cached template (shown re-indented). */
export async function load_mode(mode: TemplateMode): Promise<ModeView> {
  const [path, defaultPath] = await Promise.all([read_template_path(mode), default_template_url(mode)]);
  return { path, defaultPath, content: await read_cached(mode) };
}

export async function read_cached(mode: TemplateMode): Promise<string> {
  const cached = await read_setting(template_cache_key(mode), '');
  return pretty(typeof cached === 'string' ? cached : '');
}

/**
 * Stores a JSONC text as the mode's cached template (compact JSON) and answers it re-indented;
 * from a file, the mode's path becomes "local file". A damaged text changes nothing.
 */
export async function store_template_text(mode: TemplateMode, text: string, fromFile: boolean): Promise<string> {
  const compact = compact_template_text(text);
  if (compact === undefined) throw new Error(TEXTS.invalid);
  await write_setting(template_cache_key(mode), compact);
  if (fromFile) await save_template_path(mode, LOCAL_FILE_PATH);
  return pretty(compact);
}

/** GET of an address, cancelled after 5 s; the body is read up to the size limit. */
function fetch_template_text(url: string): Promise<string> {
  return http_request(
    { method: 'GET', url, headers: [], data: null },
    { timeoutMs: SYNC_TIMEOUT_MS, timeoutError: () => new Error(TEXTS.cancelled) },
    async (response) => {
      if (!response.ok) throw new Error(`Failed to fetch: ${response.statusText}`);
      const parts: Uint8Array[] = [];
      let size = 0;
      for (;;) {
        const part = await response.chunk();
        size += part.bytes.length;
        if (size > MAX_TEMPLATE_BYTES) throw new Error(TEXTS.tooLarge);
        parts.push(part.bytes);
        if (part.done) break;
      }
      const all = new Uint8Array(size);
      let at = 0;
      for (const p of parts) {
        all.set(p, at);
        at += p.length;
      }
      return new TextDecoder('utf-8').decode(all);
    },
  );
}

/** Fetches the template at `address` (as typed) and stores it for the mode; answers it re-indented. */
export async function sync_template(mode: TemplateMode, address: string): Promise<string> {
  if (!address.startsWith('https://')) throw new Error(TEXTS.onlyHttps);
  console.debug(`Syncing remote config from ${address}`);
  const text = await fetch_template_text(address);
  if (compact_template_text(text) === undefined) throw new Error(TEXTS.invalid);
  const shown = await store_template_text(mode, text, false);
  console.debug('Remote config fetched successfully');
  return shown;
}

/** Loads the first dropped file as the mode's template; its path becomes "local file". */
export async function load_dropped_file(mode: TemplateMode, paths: readonly string[]): Promise<string> {
  const path = paths[0] ?? '';
  if (!path.endsWith('.json') && !path.endsWith('.jsonc')) throw new Error(TEXTS.onlyJson);
  let text: string;
  try {
    text = await invoke('plugin:fs|read_text_file', { path, options: { maxBytes: MAX_TEMPLATE_BYTES } });
  } catch (err) {
    const message = err instanceof Error ? err.message : String(err);
    throw new Error(message.startsWith('file is larger than') ? TEXTS.tooLarge : message);
  }
  return store_template_text(mode, text, true);
}
