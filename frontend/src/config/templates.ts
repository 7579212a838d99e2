/**
 * Where templates come from and how they are kept. The builder reads a template only through
 * `load_template`, which takes the cached copy of the mode from the settings store (seeding it
 * with the built-in snapshot when empty). Priming refreshes every cache from the template host at
 * start and every 30 minutes of use after that; a template that cannot be fetched or does not
 * parse cleanly is never cached: the snapshot takes its place, except where the user loaded a
 * local file, which priming leaves alone.
 *
 * Inside the store a template is always compact JSON text; the remote files are JSONC.
 */

import { parse as parseJsonc, type ParseError } from 'jsonc-parser';
import { errorText } from '../bridge';
import { http_request } from '../bridge/http-request';
import {
  read_setting,
  SETTING_KEYS,
  store_delete,
  store_get,
  store_keys,
  store_save,
  write_setting,
} from '../utils/settings-store';
import { TEMPLATE_VERSION } from './sing-box-version';
import { builtin_template_text, TEMPLATE_SNAPSHOT_PIN } from './snapshots';
import { TEMPLATE_MODES, type TemplateMode } from './template-mode';

export { TEMPLATE_MODES, type TemplateMode } from './template-mode';

export const TEMPLATE_CACHE_VERSION = 2;

/**
 * The maker's update host serving the remote templates. A build may name another one with
 * VITE_TEMPLATE_HOST; the default sits under a reserved test domain until the real host is set.
 */
export const TEMPLATE_HOST: string =
  (import.meta.env.VITE_TEMPLATE_HOST as string | undefined) || 'templates.tavrix.example';

export const TEMPLATE_BASE_URL = `https://${TEMPLATE_HOST}/conf-template`;

export const TEMPLATE_FILES: Record<TemplateMode, string> = {
  mixed: 'mixed-rules.jsonc',
  tun: 'tun-rules.jsonc',
  'mixed-global': 'mixed-global.jsonc',
  'tun-global': 'tun-global.jsonc',
};

/** The path value the template editor stores after the user loaded a local file. */
export const LOCAL_FILE_PATH = 'local file';

export const REMOTE_FETCH_TIMEOUT_MS = 60_000;

const STAGES = ['stable', 'beta', 'dev'];

export function template_cache_key(mode: string): string {
  return `key-sing-box-${TEMPLATE_VERSION}-${mode}-template-config-cache-v${TEMPLATE_CACHE_VERSION}`;
}

export function template_path_key(mode: string): string {
  return `key-sing-box-${TEMPLATE_VERSION}-${mode}-template-path`;
}

/** A path that still points at the 1.13 templates (the 1.13.8 ones do not count). */
export function is_stale_template_path(value: unknown): boolean {
  return typeof value === 'string' && value.includes('/conf/1.13/zh-cn/');
}

/** The mode named by a path key of any template version, the longest mode that fits. */
export function template_mode_of_path_key(key: string): TemplateMode | undefined {
  const byLength = [...TEMPLATE_MODES].sort((a, b) => b.length - a.length);
  return byLength.find((mode) => key.endsWith(`-${mode}-template-path`));
}

/** The remote template of a mode on the stored stage's branch (the pinned branch by default). */
export async function default_template_url(mode: string): Promise<string> {
  const pinned: string = TEMPLATE_SNAPSHOT_PIN.branch;
  if (!STAGES.includes(pinned)) throw new Error(`invalid build-time template branch "${pinned}"`);
  const stored = await read_setting(SETTING_KEYS.stage_version_key, pinned);
  const branch = typeof stored === 'string' && STAGES.includes(stored) ? stored : pinned;
  const file = (TEMPLATE_FILES as Record<string, string>)[mode];
  if (file === undefined) return '';
  return `${TEMPLATE_BASE_URL}/raw/refs/heads/${branch}/conf/${TEMPLATE_VERSION}/zh-cn/${file}`;
}

/** Where the template of a mode comes from: the stored path, or the default URL. */
export async function read_template_path(mode: string): Promise<string> {
  const fallback = await default_template_url(mode);
  const stored = await read_setting(template_path_key(mode), fallback);
  const path = typeof stored === 'string' && stored !== '' ? stored : fallback;
  console.debug(`Config template path for mode "${mode}": ${path}`);
  return path;
}

export async function save_template_path(mode: string, path: string): Promise<void> {
  await write_setting(template_path_key(mode), path);
}

/** Whether a stored path says the cached template came from a file the user loaded. */
export function is_local_file_path(path: string): boolean {
  return path.startsWith(LOCAL_FILE_PATH);
}

/**
 * The template a build starts from: the cached copy of the mode, parsed afresh on every call (the
 * builder changes it freely). An empty cache is seeded with the built-in snapshot first. A cached
 * text that is not valid JSON fails the call with the parse error.
 */
export async function load_template(mode: TemplateMode): Promise<Record<string, unknown>> {
  const key = template_cache_key(mode);
  let text = await read_setting(key, '');
  if (typeof text !== 'string' || text === '') {
    text = builtin_template_text(mode);
    await write_setting(key, text);
    console.info(`[template] cache empty for mode=${mode}, seeded built-in snapshot`);
  }
  return JSON.parse(text as string) as Record<string, unknown>;
}

/**
 * Parses a template text as JSONC (comments and trailing commas allowed). Gives the compact JSON
 * text, or undefined when the parser reports any error or the result is not an object or array:
 * a cut-off download must not reach the cache half read.
 */
export function compact_template_text(text: string): string | undefined {
  const errors: ParseError[] = [];
  const value: unknown = parseJsonc(text, errors, { allowTrailingComma: true, disallowComments: false });
  if (errors.length > 0 || value === null || typeof value !== 'object') return undefined;
  return JSON.stringify(value);
}

/** GET of a URL through the host's HTTP operations, abandoned after the time limit. */
function fetch_text(url: string): Promise<{ status: number; statusText: string; body?: string }> {
  return http_request(
    { method: 'GET', url, headers: [], data: null },
    { timeoutMs: REMOTE_FETCH_TIMEOUT_MS, timeoutError: () => new Error(`request aborted after ${REMOTE_FETCH_TIMEOUT_MS} ms`) },
    async (response) =>
      // An error status's body is not read: the request is dropped with it.
      response.ok
        ? { status: response.status, statusText: response.statusText, body: await response.text() }
        : { status: response.status, statusText: response.statusText },
  );
}

/** The URL with the query value `_` = `stamp` added to its own query (before any fragment). */
export function with_cache_buster(url: string, stamp: number): string {
  const hash = url.indexOf('#');
  const base = hash < 0 ? url : url.slice(0, hash);
  const fragment = hash < 0 ? '' : url.slice(hash);
  const separator = !base.includes('?') ? '?' : base.endsWith('?') || base.endsWith('&') ? '' : '&';
  return `${base}${separator}_=${stamp}${fragment}`;
}

/** The remote template of a mode as compact JSON text, or undefined (with a console warning). */
export async function fetch_remote_template(mode: TemplateMode): Promise<string | undefined> {
  try {
    const path = await read_template_path(mode);
    if (!path.startsWith('https://')) {
      console.warn(`[prime] template URL for mode=${mode} is not HTTPS: ${path}`);
      return undefined;
    }
    const answer = await fetch_text(with_cache_buster(path, Date.now()));
    if (answer.body === undefined) {
      console.warn(`[prime] remote fetch failed for ${mode}: ${answer.status} ${answer.statusText}`);
      return undefined;
    }
    const text = compact_template_text(answer.body);
    if (text === undefined) {
      console.warn(`[prime] remote template parse failed for ${mode}`);
      return undefined;
    }
    return text;
  } catch (err) {
    console.warn(`[prime] remote fetch threw for ${mode}:`, errorText(err));
    return undefined;
  }
}

/**
 * Refreshes the cache of a mode: the remote template when it could be fetched and parsed, else
 * the built-in snapshot. A template the user loaded from a local file stays as it is.
 */
export async function prime_template_cache(mode: TemplateMode): Promise<void> {
  const key = template_cache_key(mode);
  const path = await read_template_path(mode);
  if (is_local_file_path(path)) {
    const cached = await store_get(key);
    if (typeof cached === 'string' && cached !== '') {
      console.info(`[prime] keeping local template for mode=${mode}`);
      return;
    }
  }
  let text = is_local_file_path(path) ? undefined : await fetch_remote_template(mode);
  if (text === undefined) {
    text = builtin_template_text(mode);
    console.info(`[prime] using build-time snapshot for mode=${mode}`);
  } else {
    console.debug(`[prime] cached remote template for mode=${mode}`);
  }
  await write_setting(key, text);
}

/** Primes the four caches at the same time. */
export async function prime_all_template_caches(): Promise<'ok'> {
  await Promise.all(TEMPLATE_MODES.map((mode) => prime_template_cache(mode)));
  return 'ok';
}

/**
 * Removes template caches of other versions, and path overrides that still point at the 1.13
 * templates together with the cache they filled. Failures are logged per key.
 */
export async function purge_legacy_template_caches(): Promise<void> {
  const current = new Set(TEMPLATE_MODES.map((mode) => template_cache_key(mode)));
  let keys: string[];
  try {
    keys = await store_keys();
  } catch (err) {
    console.warn('[migrate] store.keys() failed:', errorText(err));
    return;
  }
  const jobs = keys.map(async (key) => {
    if (key.includes('-template-config-cache') && !current.has(key)) {
      try {
        await store_delete(key);
        console.info(`[migrate] purged legacy template cache: ${key}`);
      } catch (err) {
        console.warn(`[migrate] failed to purge ${key}:`, errorText(err));
      }
    } else if (key.endsWith('-template-path')) {
      try {
        if (!is_stale_template_path(await store_get(key))) return;
        await store_delete(key);
        console.info(`[migrate] dropped stale template-path override: ${key}`);
        const mode = template_mode_of_path_key(key);
        if (mode) {
          const cacheKey = template_cache_key(mode);
          await store_delete(cacheKey);
          console.info(`[migrate] dropped content cache poisoned by stale override: ${cacheKey}`);
        }
      } catch (err) {
        console.warn(`[migrate] failed to check template-path ${key}:`, errorText(err));
      }
    }
  });
  await Promise.all(jobs);
  try {
    await store_save();
  } catch (err) {
    console.warn('[migrate] failed to save store after purge:', errorText(err));
  }
}

export const PRIMING_INTERVAL_MS = 30 * 60 * 1000;
const FOCUS_THROTTLE_MS = 5000;

/**
 * The main window's template upkeep: the purge once, priming at once, and priming again when
 * the window gains focus or the network comes back, once 30 minutes have passed since the last
 * run ended. Returns the function that stops following focus and network.
 */
export function start_template_upkeep(now: () => number = Date.now): () => void {
  void purge_legacy_template_caches();
  let running = false;
  let lastEnded = -Infinity;
  let lastFocus = -Infinity;
  const prime = () => {
    if (running || now() - lastEnded < PRIMING_INTERVAL_MS) return;
    running = true;
    prime_all_template_caches()
      .catch((err) => console.warn('[prime] priming failed:', errorText(err)))
      .finally(() => {
        running = false;
        lastEnded = now();
      });
  };
  const onFocus = () => {
    if (now() - lastFocus < FOCUS_THROTTLE_MS) return;
    lastFocus = now();
    prime();
  };
  prime();
  window.addEventListener('focus', onFocus);
  window.addEventListener('online', prime);
  return () => {
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('online', prime);
  };
}
