/**
 * The front end's settings: one key-value store file, `settings.json`, kept by the host's store
 * plugin and shared by every window (and by the back end for two keys of its own).
 *
 * Rules every caller relies on:
 * - one key is written at a time and every write is followed at once by a save;
 * - nothing is cached here: every accessor reads the store again, so a value written by one
 *   window is seen by the other at its next read;
 * - store failures are not caught: an accessor fails with the host's error text;
 * - invalid stored values never fail a read; the readers fall back to their defaults.
 */

import { invoke } from '../bridge';
import type { ThemePreference } from '../bridge';
import { page_state } from './page-state';

/** Every key the front end reads or writes, and the two the back end keeps in the same file. */
export const SETTING_KEYS = {
  language: 'language',
  theme_pref_key: 'theme_pref_key',
  proxy_mode_key: 'proxy_mode_key',
  enable_tun_key: 'enable_tun_key',
  skip_system_proxy_key: 'skip_system_proxy_key',
  proxy_port_key: 'proxy_port_key',
  rule_mode_key: 'rule_mode_key',
  selected_subscription_identifier: 'selected_subscription_identifier',
  allow_lan_key: 'allow_lan_key',
  auto_connect_key: 'auto_connect_key',
  clash_api_secret_key: 'clash_api_secret_key',
  developer_toggle_key: 'developer_toggle_key',
  stage_version_key: 'stage_version_key',
  tun_stack_key: 'tun_stack_key',
  use_dhcp_key: 'use_dhcp_key',
  direct_dns: 'direct_dns',
  show_node_protocol_key: 'show_node_protocol_key',
  support_local_file_key: 'support_local_file_key',
  user_agent_key: 'user_agent_key',
  enable_bypass_router_key: 'enable_bypass_router_key',
  bypass_router_watchdog_interval_key: 'bypass_router_watchdog_interval_key',
  last_update_check_time_key: 'last_update_check_time_key',
  last_signature_failure_time_key: 'last_signature_failure_time_key',
  update_suppress_argv_deeplink_at: 'update_suppress_argv_deeplink_at',
  autostart_silent_args_migrated: 'autostart_silent_args_migrated',
} as const;

/** The custom rule set of one action lives under this prefix followed by the action. */
export const CUSTOM_RULESET_PREFIX = 'custom_ruleset_';

export type UiProxyMode = 'tun' | 'system' | 'manual';
export type RuleMode = 'rules' | 'global';
export type StageVersion = 'stable' | 'beta' | 'dev';
export type TunStack = 'system' | 'gvisor' | 'mixed';
export type WatchdogInterval = '4' | '12' | '24' | 'disabled';

export const DEFAULT_PROXY_PORT = 6789;
/** The resolver the back end also falls back to when no probe answers. */
export const DEFAULT_DNS_SERVER = '223.5.5.5';

const STORE_FILE = 'settings.json';

/**
 * What this page keeps of the store: its handle, the start read, and the control secret (the
 * value last read or made, and a lookup under way).
 */
const page = page_state('settings-store', () => ({
  handle: undefined as Promise<number> | undefined,
  startRead: undefined as StartRead | undefined,
  secretInFlight: undefined as Promise<string> | undefined,
  knownSecret: undefined as string | undefined,
}));

/**
 * The page's handle of the store file, opened by the first operation and then kept. A failed
 * opening is kept too: every later operation of the page fails the same way.
 */
export function settings_store(): Promise<number> {
  page.handle ??= invoke('plugin:store|load', { path: STORE_FILE, options: { defaults: {}, autoSave: true } });
  return page.handle;
}

/**
 * The keys the main window's first screen reads while it starts (theme, language, context-menu
 * guard, tray, rule mode, subscription choice, node badges, auto-connect, proxy mode and port,
 * update policy, control secret). They are read together in one call at page start.
 */
export const FIRST_SCREEN_KEYS: readonly string[] = [
  SETTING_KEYS.theme_pref_key,
  SETTING_KEYS.language,
  SETTING_KEYS.developer_toggle_key,
  SETTING_KEYS.rule_mode_key,
  SETTING_KEYS.selected_subscription_identifier,
  SETTING_KEYS.show_node_protocol_key,
  SETTING_KEYS.clash_api_secret_key,
  SETTING_KEYS.auto_connect_key,
  SETTING_KEYS.proxy_mode_key,
  SETTING_KEYS.enable_tun_key,
  SETTING_KEYS.skip_system_proxy_key,
  SETTING_KEYS.proxy_port_key,
  SETTING_KEYS.stage_version_key,
  SETTING_KEYS.user_agent_key,
  SETTING_KEYS.last_update_check_time_key,
  SETTING_KEYS.last_signature_failure_time_key,
  SETTING_KEYS.update_suppress_argv_deeplink_at,
];

/** How long the start-up read answers: the first screen's reads all come within this time. */
export const START_READ_LIFETIME_MS = 5_000;

/** A read of several keys at once whose answers serve each key's first read, once. */
interface StartRead {
  unread: Set<string>;
  answers: Promise<Map<string, [unknown, boolean]>>;
}

/**
 * Reads `keys` in one call of the host. Until each key has been read once (and for at most
 * `START_READ_LIFETIME_MS`), a read of the key takes its answer from that call instead of asking
 * the host again; a write or delete of a key drops its answer, so no read sees an older value
 * than the store had when the read was made. Any later read goes to the store as always.
 */
export function read_settings_at_start(keys: readonly string[] = FIRST_SCREEN_KEYS): void {
  const answers = (async () => {
    const rid = await settings_store();
    const pairs = await invoke('plugin:store|get_many', { rid, keys: [...keys] });
    const out = new Map<string, [unknown, boolean]>();
    keys.forEach((key, i) => {
      const pair = pairs[i];
      if (pair) out.set(key, pair);
    });
    return out;
  })();
  answers.catch(() => undefined);
  const read: StartRead = { unread: new Set(keys), answers };
  page.startRead = read;
  setTimeout(() => {
    if (page.startRead === read) page.startRead = undefined;
  }, START_READ_LIFETIME_MS);
}

/** A written or deleted key is read from the store again. */
function forget_start_answer(key: string): void {
  page.startRead?.unread.delete(key);
}

async function start_answer(key: string): Promise<[unknown, boolean] | undefined> {
  const read = page.startRead;
  if (!read?.unread.delete(key)) return undefined;
  try {
    return (await read.answers).get(key);
  } catch {
    return undefined; // the single read below reports the store's failure
  }
}

/** Reads one key: the stored value, or undefined when the key was never written. */
export async function store_get(key: string): Promise<unknown> {
  const early = await start_answer(key);
  if (early) return early[1] ? early[0] : undefined;
  const rid = await settings_store();
  const [value, exists] = await invoke('plugin:store|get', { rid, key });
  return exists ? value : undefined;
}

export async function store_keys(): Promise<string[]> {
  return invoke('plugin:store|keys', { rid: await settings_store() });
}

export async function store_delete(key: string): Promise<boolean> {
  forget_start_answer(key);
  forget_known_secret(key);
  return invoke('plugin:store|delete', { rid: await settings_store(), key });
}

export async function store_save(): Promise<void> {
  await invoke('plugin:store|save', { rid: await settings_store() });
}

/**
 * Reads a key. A default that is neither false, 0 nor the empty text replaces a value that is
 * absent, null or the empty text; a false or 0 default never replaces anything (callers treat
 * absent as false or 0 themselves).
 */
export async function read_setting(key: string, fallback?: unknown): Promise<unknown> {
  const value = await store_get(key);
  const usable = fallback !== undefined && fallback !== false && fallback !== 0 && fallback !== '';
  if (usable && (value === undefined || value === null || value === '')) {
    console.debug(`Store key "${key}" is empty, returning default value.`);
    return fallback;
  }
  console.debug(`Store key "${key}" found, returning stored value.`);
  return value;
}

/** Writes one key and saves the file at once. */
export async function write_setting(key: string, value: unknown): Promise<void> {
  forget_start_answer(key);
  forget_known_secret(key);
  const rid = await settings_store();
  await invoke('plugin:store|set', { rid, key, value });
  await invoke('plugin:store|save', { rid });
}

async function read_flag(key: string): Promise<boolean> {
  return (await read_setting(key, false)) === true;
}

// --- proxy port --------------------------------------------------------------------------------

function valid_port(n: number): boolean {
  return Number.isInteger(n) && n >= 1 && n <= 65535;
}

/** The stored proxy port when it is a number or a decimal text in 1..65535; else 6789. */
export async function proxy_port_setting(): Promise<number> {
  const raw = await read_setting(SETTING_KEYS.proxy_port_key);
  let n = Number.NaN;
  if (typeof raw === 'number') n = raw;
  else if (typeof raw === 'string' && /^\s*\d+\s*$/.test(raw)) n = Number(raw);
  return valid_port(n) ? n : DEFAULT_PROXY_PORT;
}

/** Stores the proxy port; anything but an integer in 1..65535 fails with "invalid_proxy_port". */
export async function write_proxy_port(port: number): Promise<void> {
  if (typeof port !== 'number' || !valid_port(port)) throw new Error('invalid_proxy_port');
  await write_setting(SETTING_KEYS.proxy_port_key, port);
}

// --- proxy mode --------------------------------------------------------------------------------

export function is_ui_proxy_mode(v: unknown): v is UiProxyMode {
  return v === 'tun' || v === 'system' || v === 'manual';
}

/**
 * The stored proxy mode. A store without a valid mode gets one decided from the legacy switches
 * of older versions (TUN on: "tun"; system proxy skipped: "manual"; else "system"), which is
 * stored. The legacy keys stay in the file.
 */
export async function read_proxy_mode(): Promise<UiProxyMode> {
  const stored = await read_setting(SETTING_KEYS.proxy_mode_key);
  if (is_ui_proxy_mode(stored)) return stored;
  let mode: UiProxyMode = 'system';
  if (await read_setting(SETTING_KEYS.enable_tun_key)) mode = 'tun';
  else if (await read_setting(SETTING_KEYS.skip_system_proxy_key)) mode = 'manual';
  await write_setting(SETTING_KEYS.proxy_mode_key, mode);
  return mode;
}

export async function write_proxy_mode(mode: UiProxyMode): Promise<void> {
  await write_setting(SETTING_KEYS.proxy_mode_key, mode);
}

// --- control-interface secret ------------------------------------------------------------------

function random_secret(): string {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * The page keeps the secret as it last read or made it. The tray passes it with its running poll
 * twice a second: one call of the host per tick, not two. A write or delete of the key through
 * this page drops it, and a read that was under way then does not keep its answer.
 */
let secretEpoch = 0;

function forget_known_secret(key: string): void {
  if (key !== SETTING_KEYS.clash_api_secret_key) return;
  page.knownSecret = undefined;
  secretEpoch += 1;
}

async function read_or_create_secret(): Promise<string> {
  const epoch = secretEpoch;
  const stored = await read_setting(SETTING_KEYS.clash_api_secret_key);
  if (typeof stored === 'string' && stored !== '') {
    if (secretEpoch === epoch) page.knownSecret = stored;
    return stored;
  }
  const secret = random_secret();
  await write_setting(SETTING_KEYS.clash_api_secret_key, secret);
  page.knownSecret = secret;
  return secret;
}

/**
 * The engine control-interface secret: 24 lowercase hexadecimal digits, created and stored on
 * the first read, then kept by the page. Reads that overlap share one lookup, so a page never
 * creates two secrets. The value is never logged.
 */
export function control_secret(): Promise<string> {
  if (page.knownSecret !== undefined) return Promise.resolve(page.knownSecret);
  if (!page.secretInFlight) {
    const p = read_or_create_secret();
    page.secretInFlight = p;
    const clear = () => {
      if (page.secretInFlight === p) page.secretInFlight = undefined;
    };
    p.then(clear, clear);
  }
  return page.secretInFlight;
}

// --- direct DNS --------------------------------------------------------------------------------

/**
 * The direct DNS server: the stored `direct_dns` when not empty, else the back end's optimal
 * server, else the built-in default. Never stored. A failing command fails the call.
 */
export async function resolve_direct_dns(): Promise<string> {
  const stored = await read_setting(SETTING_KEYS.direct_dns);
  if (typeof stored === 'string' && stored !== '') return stored;
  const best = await invoke('get_optimal_local_dns_server');
  console.debug('最佳DNS服务器为:', best);
  return best !== '' ? best : DEFAULT_DNS_SERVER;
}

export async function write_direct_dns(server: string): Promise<void> {
  await write_setting(SETTING_KEYS.direct_dns, server);
}

// --- switches ----------------------------------------------------------------------------------

export const read_auto_connect = () => read_flag(SETTING_KEYS.auto_connect_key);
export const write_auto_connect = (on: boolean) => write_setting(SETTING_KEYS.auto_connect_key, on);
export const read_allow_lan = () => read_flag(SETTING_KEYS.allow_lan_key);
export const write_allow_lan = (on: boolean) => write_setting(SETTING_KEYS.allow_lan_key, on);
export const read_use_dhcp = () => read_flag(SETTING_KEYS.use_dhcp_key);
export const write_use_dhcp = (on: boolean) => write_setting(SETTING_KEYS.use_dhcp_key, on);
export const read_show_node_protocol = () => read_flag(SETTING_KEYS.show_node_protocol_key);
export const write_show_node_protocol = (on: boolean) => write_setting(SETTING_KEYS.show_node_protocol_key, on);
export const read_enable_bypass_router = () => read_flag(SETTING_KEYS.enable_bypass_router_key);
export const read_developer_toggle = () => read_flag(SETTING_KEYS.developer_toggle_key);
export const read_support_local_file = () => read_flag(SETTING_KEYS.support_local_file_key);

export const BYPASS_ROUTER_MACOS_ONLY = '旁路由模式仅 macOS 支持';

/**
 * Stores the bypass-router switch, which exists on macOS only. Elsewhere `refuse` is told the
 * reason (the caller shows it as an error toast) and nothing is stored; the caller is not told.
 */
export async function write_enable_bypass_router(
  on: boolean,
  refuse: (text: string) => void,
  isMac: boolean = /Mac/.test(navigator.userAgent),
): Promise<void> {
  if (!isMac) {
    refuse(BYPASS_ROUTER_MACOS_ONLY);
    return;
  }
  await write_setting(SETTING_KEYS.enable_bypass_router_key, on);
}

/** The user agent choice: the stored text, or "default" when absent or empty. */
export async function read_user_agent(): Promise<string> {
  const v = await read_setting(SETTING_KEYS.user_agent_key);
  return typeof v === 'string' && v !== '' ? v : 'default';
}

export const write_user_agent = (agent: string) => write_setting(SETTING_KEYS.user_agent_key, agent);

// --- other readers with their defaults ----------------------------------------------------------

export async function read_theme_preference(): Promise<ThemePreference> {
  const v = await read_setting(SETTING_KEYS.theme_pref_key);
  return v === 'light' || v === 'dark' || v === 'system' ? v : 'system';
}

export async function read_rule_mode(): Promise<RuleMode | undefined> {
  const v = await read_setting(SETTING_KEYS.rule_mode_key);
  return v === 'rules' || v === 'global' ? v : undefined;
}

/** The stored release stage, or undefined: each reader decides what an unset stage means. */
export async function read_stage_version(): Promise<StageVersion | undefined> {
  const v = await read_setting(SETTING_KEYS.stage_version_key);
  return v === 'stable' || v === 'beta' || v === 'dev' ? v : undefined;
}

/** The stored TUN stack, or undefined to keep the template's own. */
export async function read_tun_stack(): Promise<TunStack | undefined> {
  const v = await read_setting(SETTING_KEYS.tun_stack_key);
  return v === 'system' || v === 'gvisor' || v === 'mixed' ? v : undefined;
}

export async function read_bypass_router_watchdog_interval(): Promise<WatchdogInterval> {
  const v = await read_setting(SETTING_KEYS.bypass_router_watchdog_interval_key, '24');
  return v === '4' || v === '12' || v === '24' || v === 'disabled' ? v : '24';
}

/** A stored time in Unix milliseconds; anything but a number reads as 0. */
async function read_time(key: string): Promise<number> {
  const v = await read_setting(key, 0);
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export const read_last_update_check_time = () => read_time(SETTING_KEYS.last_update_check_time_key);
export const read_last_signature_failure_time = () => read_time(SETTING_KEYS.last_signature_failure_time_key);

export async function read_selected_subscription(): Promise<string | undefined> {
  const v = await read_setting(SETTING_KEYS.selected_subscription_identifier);
  return typeof v === 'string' && v !== '' ? v : undefined;
}
