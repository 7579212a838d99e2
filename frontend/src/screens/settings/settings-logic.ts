/**
 * The rules behind the settings screen and the developer options that do not need a screen:
 * the port text, the LAN address check, the proxy sheet's save work, the about sheet's facts,
 * the request-agent choices and the checks of the texts a user types.
 */

import { parse_direct_dns } from '../../config/engine-forms';
import type { MessageKey } from '../../utils/i18n';
import type { StageVersion, TunStack, UiProxyMode } from '../../utils/settings-store';

// --- proxy port ----------------------------------------------------------------------------------

/** The port a typed text stands for: an integer 1..65535 after trimming, else none. */
export function parse_port_text(text: string): number | undefined {
  const trimmed = text.trim();
  if (trimmed === '') return undefined;
  const n = Number(trimmed);
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : undefined;
}

/** What the port field keeps of a typed text: its digits. */
export function port_digits(text: string): string {
  return text.replace(/\D+/g, '');
}

/** The error under the port field: none while the field is empty or holds a port. */
export function port_field_error(text: string): MessageKey | undefined {
  return text.trim() !== '' && parse_port_text(text) === undefined ? 'proxy_port_invalid' : undefined;
}

// --- LAN sharing ---------------------------------------------------------------------------------

/** An address other machines of the network cannot reach us at: empty or a loopback address. */
export function lan_address_unusable(address: string): boolean {
  const a = address.trim().toLowerCase();
  return a === '' || a === 'localhost' || a === '::1' || /^127(\.\d{1,3}){3}$/.test(a);
}

// --- proxy sheet ---------------------------------------------------------------------------------

export const PROXY_MODES: readonly UiProxyMode[] = ['tun', 'system', 'manual'];

export const PROXY_MODE_TEXTS: Record<UiProxyMode, { label: MessageKey; description: MessageKey }> = {
  tun: { label: 'tun_mode', description: 'tun_mode_desc' },
  system: { label: 'proxy_mode_system', description: 'proxy_mode_system_desc' },
  manual: { label: 'proxy_mode_manual', description: 'proxy_mode_manual_desc' },
};

/** The page event the proxy sheet sends after storing a new port; `detail` is the port. */
export const PROXY_PORT_CHANGED_EVENT = 'tavrix-proxy-port-changed';

export interface ProxyChange {
  mode: UiProxyMode;
  port: number;
  modeChanged: boolean;
  portChanged: boolean;
}

export interface ProxySaveDeps {
  stop: () => Promise<void>;
  write_mode: (mode: UiProxyMode) => Promise<void>;
  write_port: (port: number) => Promise<void>;
  port_changed: (port: number) => void;
}

/**
 * The save work of the proxy sheet, in its fixed order: stop a running engine (it stays stopped),
 * store the mode when it changed, store the port when it changed and announce it. A failing
 * step ends the work there; what was stored before it stays.
 */
export async function proxy_save_work(change: ProxyChange, running: boolean, deps: ProxySaveDeps): Promise<void> {
  if (running) await deps.stop();
  if (change.modeChanged) await deps.write_mode(change.mode);
  if (change.portChanged) {
    await deps.write_port(change.port);
    deps.port_changed(change.port);
  }
}

// --- about sheet ---------------------------------------------------------------------------------

const OS_NAMES: Record<string, string> = { windows: 'Windows', linux: 'Linux', macos: 'macOS' };

/** The operating system as the about sheet writes it: name and architecture. */
export function os_display(type: string, arch: string): string {
  return `${OS_NAMES[type] ?? type} ${arch}`;
}

/** The engine's version: the third word of the first line of its `version` output, or "". */
export function kernel_version_of(output: string): string {
  const first = output.split(/\r?\n/, 1)[0] ?? '';
  const words = first.split(' ').filter((w) => w !== '');
  return words[2] ?? '';
}

// --- request agent -------------------------------------------------------------------------------

export type UserAgentKey = 'default' | 'sfm_1_12' | 'sfa_1_12' | 'sfi_1_12' | 'custom';

export interface UserAgentOption {
  key: UserAgentKey;
  label: MessageKey;
  /** The stored value; the custom option stores what the user typed. */
  value: string;
}

export const USER_AGENT_OPTIONS: readonly UserAgentOption[] = [
  { key: 'default', label: 'ua_option_default', value: 'default' },
  { key: 'sfm_1_12', label: 'ua_option_sfm_1_12', value: 'SFM/1.12.9 (Build 1; sing-box 1.12.12; language zh_CN)' },
  { key: 'sfa_1_12', label: 'ua_option_sfa_1_12', value: 'SFA/1.12.9 (Build 1; sing-box 1.12.12; language zh_CN)' },
  { key: 'sfi_1_12', label: 'ua_option_sfi_1_12', value: 'SFI/1.12.9 (Build 1; sing-box 1.12.12; language zh_CN)' },
  { key: 'custom', label: 'ua_option_custom', value: '' },
];

/**
 * The choice a stored agent opens the sheet on, and the custom text. Blanks around "default"
 * do not matter (the request agent treats such a value as the default too); any other value
 * that is not exactly one of the options is a custom text, shown as stored.
 */
export function user_agent_choice(stored: string | undefined): { key: UserAgentKey; custom: string } {
  const value = stored ?? 'default';
  if (value.trim() === '' || value.trim() === 'default') return { key: 'default', custom: '' };
  const option = USER_AGENT_OPTIONS.find((o) => o.key !== 'custom' && o.key !== 'default' && o.value === value);
  return option ? { key: option.key, custom: '' } : { key: 'custom', custom: value };
}

/** What the agent sheet stores for a choice: the typed text unchanged for "custom". */
export function user_agent_value(key: UserAgentKey, custom: string): string {
  if (key === 'custom') return custom;
  return USER_AGENT_OPTIONS.find((o) => o.key === key)?.value ?? 'default';
}

/**
 * Why a custom agent cannot be stored, or nothing. The text becomes an HTTP header value, so a
 * line break or another control character is refused (the back end refuses it as well).
 */
export function user_agent_problem(text: string): MessageKey | undefined {
  if (text.trim() === '') return 'ua_cannot_empty';
  // eslint-disable-next-line no-control-regex -- the control characters are what is looked for
  if (/[\u0000-\u001f\u007f]/.test(text)) return 'ua_invalid';
  return undefined;
}

// --- direct DNS ----------------------------------------------------------------------------------

/**
 * Whether a text may be stored as the direct DNS server: a form the configuration builder maps to
 * one of the engine's DNS server objects (`parse_direct_dns`): an IP address or host name with an
 * optional port, or udp://, tcp://, tls://, quic:// (host and optional port), https:// and h3://
 * (also with a path). The text is taken as trimmed.
 */
export function is_direct_dns_address(raw: string): boolean {
  return parse_direct_dns(raw) !== null;
}

/** Why the direct DNS text cannot be stored, or nothing. */
export function direct_dns_problem(text: string): MessageKey | undefined {
  if (text.trim() === '') return 'dns_cannot_empty';
  return is_direct_dns_address(text) ? undefined : 'dns_invalid';
}

/** The placeholder of the direct DNS field: a well-known public resolver. */
export const DIRECT_DNS_PLACEHOLDER = '8.8.8.8';

// --- stages and stacks ---------------------------------------------------------------------------

export const STAGES: readonly StageVersion[] = ['stable', 'beta', 'dev'];
export const TUN_STACKS: readonly TunStack[] = ['system', 'gvisor', 'mixed'];

/** The stages the stage sheet offers: "dev" only while the page's `allowDev` item is "true". */
export function offered_stages(allowDev: boolean): StageVersion[] {
  return allowDev ? ['stable', 'beta', 'dev'] : ['stable', 'beta'];
}

/** Whether the page's local storage holds the developer-stage switch. */
export function allow_dev_flag(): boolean {
  try {
    return window.localStorage.getItem('allowDev') === 'true';
  } catch {
    return false;
  }
}
