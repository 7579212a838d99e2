/**
 * Fetching a subscription and writing what it answered: import by URL (add dialog, deep links),
 * refresh of one stored subscription, and the insert of a dropped local file.
 *
 * Only an answer that carries a configuration object is stored, and the subscription row and its
 * configuration row are always written together in one transaction: a failure leaves both as
 * they were.
 *
 * A downloaded configuration never comes to the page: the back end writes it as it arrives and
 * keeps it (`fetch_config_staged`), and the page's statement names it (`StagedText`). A large
 * subscription so costs the page nothing, and the back end holds it once.
 */

import { errorText, invoke, type StagedText } from '../bridge';
import { SINGBOX_VERSION } from '../config/sing-box-version';
import { toast } from '../frame/toast';
import { translate, type MessageKey } from '../utils/i18n';
import { url_for_log } from '../utils/log-url';
import { read_setting, read_support_local_file, SETTING_KEYS } from '../utils/settings-store';
import { in_transaction, select, SQL, type Statements } from './db';
import { mark_subscription_list_stale } from './subscriptions';
import { file_name_from_content_disposition, parse_subscription_userinfo, usage_values } from './userinfo';

/** The product's site: a placeholder under the reserved operator domain, like the other operator hosts. */
export const PRODUCT_WEBSITE_URL = 'https://tavrix.example';
export const DEFAULT_SUBSCRIPTION_NAME = '配置';
export const PLACEHOLDER_SUBSCRIPTION_NAME = '默认配置';
export const LOCAL_FILE_USERINFO = 'upload=0; download=0; total=1125899906842624; expire=32503680000';
/** Expiry of a local file, which never expires: 3000-01-01 00:00:00 UTC. */
export const LOCAL_FILE_EXPIRE_MS = 32503680000 * 1000;
export const FILE_URL_PREFIX = 'file://';

/** A local file that could not be read or is not a configuration. */
export class FileError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'FileError';
  }
}

/** An answer with status 200 whose body is not a configuration object. */
export class NotAConfigurationError extends Error {
  constructor(url: string) {
    super(`the answer of ${url_for_log(url)} is not a configuration`);
    this.name = 'NotAConfigurationError';
  }
}

export interface SubscriptionFetch {
  /**
   * What is stored as the configuration: its JSON text (a local file), or the back end's staged
   * text (a download); null when the answer carried no configuration object.
   */
  config: string | StagedText | null;
  headers: {
    'subscription-userinfo': string;
    'official-website': string;
    'content-disposition': string;
  };
  status: number;
}

const AGENT_PREFIX: Partial<Record<string, string>> = { windows: 'SFW/', linux: 'SFL/', macos: 'SFM/' };

/** The User-Agent of subscription requests: the user's own text, else one built from the system. */
export async function request_user_agent(): Promise<string> {
  const stored = await read_setting(SETTING_KEYS.user_agent_key);
  if (typeof stored === 'string' && stored.trim() !== '' && stored.trim() !== 'default') return stored;
  const [version, os, arch, osVersion, locale] = await Promise.all([
    invoke('get_app_version'),
    invoke('plugin:os|os_type'),
    invoke('plugin:os|arch'),
    invoke('plugin:os|version'),
    invoke('plugin:os|locale'),
  ]);
  const engine = SINGBOX_VERSION.replace(/^v/, '');
  return `${AGENT_PREFIX[os] ?? 'SFW/'}${version} (${os} ${arch} ${osVersion}; sing-box ${engine}; language ${locale ?? ''})`;
}

function is_file_url(url: string): boolean {
  return url.slice(0, FILE_URL_PREFIX.length).toLowerCase() === FILE_URL_PREFIX;
}

function is_configuration(data: unknown): boolean {
  return typeof data === 'object' && data !== null && !Array.isArray(data);
}

/** The answer of a local file that stands in for a subscription server. */
export async function read_local_subscription(path: string): Promise<SubscriptionFetch> {
  let data: unknown;
  try {
    data = JSON.parse(await invoke('plugin:fs|read_text_file', { path }));
  } catch (err) {
    throw new FileError(errorText(err));
  }
  if (!is_configuration(data)) throw new FileError(`${path} does not hold a configuration object`);
  return {
    config: JSON.stringify(data),
    headers: {
      'subscription-userinfo': LOCAL_FILE_USERINFO,
      'official-website': PRODUCT_WEBSITE_URL,
      'content-disposition': `attachment; filename=local-config-${Date.now()}.json`,
    },
    status: 200,
  };
}

/**
 * Fetches a subscription. Local files are read only where the caller allows them (a stored
 * subscription that came from a drop); any other address goes through the back end's download.
 */
export async function fetch_subscription(url: string, opts: { allow_local_file: boolean }): Promise<SubscriptionFetch> {
  if (is_file_url(url)) {
    if (!opts.allow_local_file) throw new FileError('local files can only be added by dropping them');
    return read_local_subscription(url.slice(FILE_URL_PREFIX.length));
  }
  const answer = await invoke('fetch_config_staged', { url, userAgent: await request_user_agent() });
  const header = (name: string, fallback: string) => {
    const v = answer.headers[name];
    return typeof v === 'string' && v !== '' ? v : fallback;
  };
  return {
    config: answer.config ? { staged_text: answer.config.staged_text } : null,
    headers: {
      'subscription-userinfo': header('subscription-userinfo', ''),
      'official-website': header('official-website', PRODUCT_WEBSITE_URL),
      'content-disposition': header('content-disposition', ''),
    },
    status: answer.status,
  };
}

/** The name of a new or re-imported subscription. */
export function choose_name(given: string | undefined, fetched: SubscriptionFetch): string {
  if (given && given !== PLACEHOLDER_SUBSCRIPTION_NAME) return given;
  return file_name_from_content_disposition(fetched.headers['content-disposition']) ?? DEFAULT_SUBSCRIPTION_NAME;
}

/** A random version-4 UUID as 32 lower-case hexadecimal digits. */
export function new_identifier(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = ((b[6] ?? 0) & 0x0f) | 0x40;
  b[8] = ((b[8] ?? 0) & 0x3f) | 0x80;
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

function configuration_of(fetched: SubscriptionFetch): string | StagedText {
  if (fetched.config === null) throw new Error('the answer holds no configuration');
  return fetched.config;
}

/** Writes the configuration of `identifier`, inserting its row when it has none. */
async function write_config(tx: Statements, identifier: string, json: string | StagedText): Promise<void> {
  const { rowsAffected } = await tx.execute(SQL.update_config, [json, identifier]);
  if (rowsAffected === 0) await tx.execute(SQL.insert_config, [identifier, json]);
}

async function insert_new(url: string, name: string, fetched: SubscriptionFetch): Promise<string> {
  const identifier = new_identifier();
  const usage = usage_values(parse_subscription_userinfo(fetched.headers['subscription-userinfo']));
  await in_transaction(async (tx) => {
    await tx.execute(SQL.insert, [
      identifier,
      name,
      url,
      fetched.headers['official-website'],
      usage.used_bytes,
      usage.total_bytes,
      usage.expire_ms,
      Date.now(),
    ]);
    await tx.execute(SQL.insert_config, [identifier, configuration_of(fetched)]);
  });
  return identifier;
}

const imports = new Map<string, Promise<string | undefined>>();

/**
 * A fetched subscription that could not be stored: the database's own reason is the message (an
 * unwritable or damaged database is not the user's URL at fault).
 */
export class SubscriptionStoreError extends Error {
  constructor(cause: unknown) {
    super(errorText(cause));
    this.name = 'SubscriptionStoreError';
  }
}

/**
 * Fetches `url` and stores it: as an update of the newest subscription with that URL, else as a
 * new one. Gives the identifier written, or undefined when nothing could be fetched; fails only
 * with a SubscriptionStoreError, when what was fetched could not be stored. Calls for a URL whose
 * import is under way share that run.
 */
export function import_subscription(url: string, name?: string): Promise<string | undefined> {
  const running = imports.get(url);
  if (running) return running;
  const run = run_import(url, name).finally(() => imports.delete(url));
  imports.set(url, run);
  return run;
}

async function run_import(url: string, name: string | undefined): Promise<string | undefined> {
  const started = performance.now();
  const since = (t: number) => Math.round(performance.now() - t);
  const shown = url_for_log(url);
  let fetched: SubscriptionFetch;
  try {
    fetched = await fetch_subscription(url, { allow_local_file: false });
    console.info(`[import] fetch done status=${fetched.status} elapsed=${since(started)}ms url=${shown}`);
    if (fetched.status !== 200) {
      console.warn(`[import] abort non-200 status=${fetched.status} url=${shown}`);
      return undefined;
    }
    if (fetched.config === null) throw new NotAConfigurationError(url);
  } catch (err) {
    console.error(`[import] error total=${since(started)}ms err=${errorText(err)} url=${shown}`);
    return undefined;
  }
  try {
    const dbStarted = performance.now();
    const chosen = choose_name(name, fetched);
    const usage = usage_values(parse_subscription_userinfo(fetched.headers['subscription-userinfo']));
    const found = await select<{ identifier: string }>(SQL.newest_by_url, [url]);
    const existing = found[0];
    if (existing) {
      const identifier = existing.identifier;
      await in_transaction(async (tx) => {
        await tx.execute(SQL.update_on_import, [chosen, usage.used_bytes, usage.total_bytes, usage.expire_ms, Date.now(), identifier]);
        await write_config(tx, identifier, configuration_of(fetched));
      });
      console.info(`[import] db update elapsed=${since(dbStarted)}ms total=${since(started)}ms identifier=${identifier}`);
      return identifier;
    }
    const identifier = await insert_new(url, chosen, fetched);
    console.info(`[import] db insert elapsed=${since(dbStarted)}ms total=${since(started)}ms identifier=${identifier}`);
    return identifier;
  } catch (err) {
    console.error(`[import] error total=${since(started)}ms err=${errorText(err)} url=${shown}`);
    throw new SubscriptionStoreError(err);
  }
}

/** Adds a dropped local file as a new subscription, with toasts. */
export async function insert_subscription(path: string, name: string | undefined): Promise<string | undefined> {
  const loading = toast.loading(translate('adding_subscription'));
  try {
    const fetched = await read_local_subscription(path);
    const identifier = await insert_new(FILE_URL_PREFIX + path, choose_name(name || undefined, fetched), fetched);
    toast.success(translate('add_subscription_success'), { replace: loading });
    return identifier;
  } catch (err) {
    console.error('Error adding subscription:', err);
    toast.error(translate('add_subscription_failed'), { replace: loading, duration: 5000 });
    return undefined;
  }
}

export type RefreshMessageType = 'success' | 'warning' | 'error';

export interface RefreshOutcome {
  message: string;
  messageType: RefreshMessageType;
}

const outcome = (key: MessageKey, messageType: RefreshMessageType): RefreshOutcome => ({ message: translate(key), messageType });

/**
 * Fetches a stored subscription again and updates its usage, website, time and configuration
 * (never its name). Only an answer with a configuration changes anything.
 */
export async function refresh_subscription_once(identifier: string): Promise<RefreshOutcome> {
  try {
    const rows = await select<{ subscription_url: string | null }>(SQL.url_of, [identifier]);
    const row = rows[0];
    if (!row) return outcome('subscription_not_exist', 'error');
    const url = row.subscription_url ?? '';
    // A stored file address came from a drop: reading that same path again is allowed.
    const fetched = await fetch_subscription(url, { allow_local_file: true });
    if (fetched.status !== 200) return outcome('update_subscription_failed', 'warning');
    if (fetched.config === null) throw new NotAConfigurationError(url);
    const usage = usage_values(parse_subscription_userinfo(fetched.headers['subscription-userinfo']));
    await in_transaction(async (tx) => {
      await tx.execute(SQL.update_on_refresh, [
        fetched.headers['official-website'],
        usage.used_bytes,
        usage.total_bytes,
        usage.expire_ms,
        Date.now(),
        identifier,
      ]);
      await write_config(tx, identifier, configuration_of(fetched));
    });
    return outcome('update_subscription_success', 'success');
  } catch (err) {
    if (err instanceof FileError) return { message: err.message, messageType: 'error' };
    console.error('Error refreshing subscription:', err);
    return outcome('update_subscription_failed', 'error');
  }
}

/** The page event on which every shown subscription refreshes itself. */
export const UPDATE_ALL_EVENT = 'update-all-subscriptions';
export const UPDATE_ALL_BUSY_MS = 600;

export function update_all_subscriptions(): void {
  window.dispatchEvent(new Event(UPDATE_ALL_EVENT));
}

/** The last component of a dropped path. */
export function dropped_file_name(path: string, os: string): string {
  return path.split(os === 'windows' ? '\\' : '/').pop() ?? '';
}

/** Handles files dropped on the configuration screen: the first one becomes a new subscription. */
export async function import_dropped_files(paths: readonly string[]): Promise<void> {
  if (!(await read_support_local_file())) {
    console.log('Local file import is disabled');
    return;
  }
  const path = paths[0];
  if (path === undefined || path === '') return;
  const os = await invoke('plugin:os|os_type');
  await insert_subscription(path, dropped_file_name(path, os));
  await mark_subscription_list_stale();
}
