/**
 * The engine configuration builder: before every start or reload of the engine it writes the
 * complete sing-box configuration, `config.json` in the application configuration directory,
 * from the template of the mode, the selected subscription's nodes, the settings and the custom
 * rules. A build either writes the whole file or fails before writing.
 */

import { invoke, type OsType } from '../bridge';
import { load_custom_ruleset, RULE_ACTIONS, type CustomRuleSet } from '../rules/custom-rules';
import {
  control_secret,
  proxy_port_setting,
  read_setting,
  resolve_direct_dns,
  SETTING_KEYS,
} from '../utils/settings-store';
import { RULE_MARKER_DOMAINS } from './snapshots';
import { is_rules_mode, is_tun_mode, type TemplateMode } from './template-mode';
import { load_template } from './templates';

/**
 * The stored configuration of a subscription (parsed JSON), or undefined/null when there is none.
 * The subscription database supplies it, freshly parsed on each call (the builder takes over its
 * node objects), and shows its own error toasts.
 */
export type ReadSubscriptionConfig = (identifier: string | undefined) => Promise<unknown>;

export interface BuilderDeps {
  read_subscription_config: ReadSubscriptionConfig;
}

export const CONFIG_FILE_NAME = 'config.json';
/** The engine's control interface; the back end's readiness probe expects it at this address. */
export const CONTROL_ADDRESS = '127.0.0.1:9191';

export const ENGINE_CACHE_FILES: Record<TemplateMode, string> = {
  mixed: 'mixed-cache-rule-v2.db',
  tun: 'tun-cache-rule-v2.db',
  'mixed-global': 'mixed-cache-global-v2.db',
  'tun-global': 'tun-cache-global-v2.db',
};

const BUILD_LINES: Record<TemplateMode, string> = {
  mixed: '写入[规则]系统代理配置文件',
  tun: '写入[规则]TUN代理配置文件',
  'mixed-global': '写入[全局]系统代理配置文件',
  'tun-global': '写入[全局]TUN代理配置文件',
};

/** Outbound types of a subscription that are not nodes of the user. */
const NON_NODE_TYPES = new Set(['selector', 'urltest', 'direct', 'block', 'dns']);

const BYPASS_REMOVED_EXCLUSIONS = new Set(['10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16']);

type Obj = Record<string, unknown>;

function is_obj(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function obj_at(doc: Obj, key: string, what: string): Obj {
  const v = doc[key];
  if (!is_obj(v)) throw new Error(`template has no ${what} object`);
  return v;
}

function list_at(doc: Obj, key: string, what: string): unknown[] {
  const v = doc[key];
  if (!Array.isArray(v)) throw new Error(`template has no ${what} list`);
  return v;
}

function find_inbound(inbounds: unknown[], name: string): Obj | undefined {
  return inbounds.find((i): i is Obj => is_obj(i) && i.type === name && i.tag === name);
}

/** The application configuration directory as the host resolves it. */
export async function config_directory(): Promise<string> {
  return invoke('plugin:path|resolve_directory', { directory: 'app_config' });
}

/** The path `start` is given: `config.json` in the configuration directory. */
export async function engine_config_path(): Promise<string> {
  return invoke('plugin:path|join', { paths: [await config_directory(), CONFIG_FILE_NAME] });
}

/**
 * Replaces a file of the configuration directory with the given text (UTF-8). The host writes a
 * temporary file beside it and renames it into place, so the engine never reads a part.
 */
export async function write_config_file(name: string, text: string): Promise<void> {
  await invoke('plugin:fs|write_file', { path: name, data: text, options: { baseDir: 'app_config' } });
}

/** Appends each non-empty custom set to the rule that carries its action's marker domain. */
export function inject_custom_rules(doc: Obj, sets: Record<(typeof RULE_ACTIONS)[number], CustomRuleSet>): void {
  const route = doc.route;
  if (!is_obj(route) || !Array.isArray(route.rules)) return;
  for (const action of RULE_ACTIONS) {
    const set = sets[action];
    if (set.domain.length === 0 && set.domain_suffix.length === 0 && set.ip_cidr.length === 0) continue;
    const marker = RULE_MARKER_DOMAINS[action];
    const rule = route.rules.find((r): r is Obj => is_obj(r) && Array.isArray(r.domain) && r.domain.includes(marker));
    if (!rule) continue;
    for (const kind of ['domain', 'domain_suffix', 'ip_cidr'] as const) {
      if (!Array.isArray(rule[kind])) rule[kind] = [];
      (rule[kind] as unknown[]).push(...set[kind]);
    }
  }
}

interface TunInputs {
  bypass: boolean;
  port: number;
  os: OsType;
  stack: unknown;
}

export function apply_tun_inbound(doc: Obj, { bypass, port, os, stack }: TunInputs): void {
  const inbounds = list_at(doc, 'inbounds', 'inbounds');
  const tun = find_inbound(inbounds, 'tun');
  if (!tun) return;
  const platform = tun.platform;
  if (is_obj(platform) && is_obj(platform.http_proxy)) platform.http_proxy.server_port = port;
  if (os === 'linux') tun.stack = 'system';
  if (os !== 'macos' && stack !== undefined && stack !== null && stack !== '') tun.stack = stack;
  if (os === 'macos') tun.interface_name = 'utun233';
  if (bypass && Array.isArray(tun.route_exclude_address)) {
    tun.route_exclude_address = [
      ...tun.route_exclude_address.filter((a) => !(typeof a === 'string' && BYPASS_REMOVED_EXCLUSIONS.has(a))),
      '10.0.0.1/32',
    ];
  }
  if (bypass && !inbounds.some((i) => is_obj(i) && i.tag === 'dns-in')) {
    inbounds.push({ tag: 'dns-in', type: 'direct', listen: '::', listen_port: 53 });
    console.info('旁路由模式：注入 dns-in inbound ([::]:53)');
  }
  console.info('当前 TUN Stack:', tun.stack);
}

export function apply_control_and_cache(doc: Obj, secret: string, cachePath: string): void {
  const experimental = obj_at(doc, 'experimental', 'experimental');
  experimental.clash_api = { external_controller: CONTROL_ADDRESS, secret };
  experimental.cache_file = { enabled: true, store_fakeip: true, store_dns: true, path: cachePath };
}

export function apply_mixed_inbound(doc: Obj, allowLan: boolean, bypass: boolean, port: number): void {
  const mixed = find_inbound(list_at(doc, 'inbounds', 'inbounds'), 'mixed');
  if (!mixed) return;
  mixed.listen = allowLan || bypass ? '0.0.0.0' : '127.0.0.1';
  mixed.listen_port = port;
}

/** The `system` DNS server becomes DHCP, or plain UDP to the direct resolver. */
export async function apply_dns_mode(doc: Obj, useDhcp: boolean, directDns: () => Promise<string>): Promise<void> {
  const servers = list_at(obj_at(doc, 'dns', 'dns'), 'servers', 'dns.servers');
  for (const server of servers) {
    if (!is_obj(server) || server.tag !== 'system') continue;
    if (useDhcp) {
      server.type = 'dhcp';
      delete server.server;
      delete server.server_port;
      console.info('启用 DHCP DNS 模式');
    } else {
      const address = await directDns();
      console.info('当前使用直连 DNS 地址：', address);
      server.type = 'udp';
      server.server = address.trim();
      server.server_port = 53;
      console.info('启用 UDP DNS 模式, 服务器地址：', server.server);
    }
  }
}

/**
 * Appends the subscription's nodes to the template: each to the selector (second outbound) and
 * the urltest (third), and whole to the outbounds. Outbounds that are not nodes are left out. A
 * tag may name one outbound only: a node whose tag an earlier node or one of the template's own
 * outbounds already has is skipped, since the engine refuses a document with a repeated tag.
 */
export function merge_subscription_outbounds(doc: Obj, subscription: unknown): void {
  if (!is_obj(subscription) || !Array.isArray(subscription.outbounds)) throw new Error('subscription_config_missing');
  const outbounds = list_at(doc, 'outbounds', 'outbounds');
  const selector = outbounds[1];
  const urltest = outbounds[2];
  if (!is_obj(selector) || !Array.isArray(selector.outbounds) || !is_obj(urltest) || !Array.isArray(urltest.outbounds)) {
    throw new Error('template has no selector and urltest at the second and third outbound');
  }
  const taken = new Set<unknown>(outbounds.map((o) => (is_obj(o) ? o.tag : undefined)));
  const nodes: Obj[] = [];
  for (const ob of subscription.outbounds) {
    if (!is_obj(ob) || (typeof ob.type === 'string' && NON_NODE_TYPES.has(ob.type))) continue;
    const tag = ob.tag;
    if (typeof tag !== 'string' || tag === '') {
      console.warn('[CONFIG] Skipping outbound without tag');
      continue;
    }
    if (taken.has(tag)) {
      console.warn(`[CONFIG] Skipping duplicate outbound tag: ${tag}`);
      continue;
    }
    taken.add(tag);
    // The node object is taken over as it is (the configuration is parsed afresh for each build).
    ob.domain_resolver = 'system';
    nodes.push(ob);
  }
  for (const node of nodes) {
    selector.outbounds.push(node.tag);
    urltest.outbounds.push(node.tag);
    outbounds.push(node);
  }
}

const truthy = (v: unknown) => Boolean(v);

/** Builds the configuration of a mode for a subscription and writes it to `config.json`. */
export async function build_engine_config(mode: TemplateMode, identifier: string | undefined, deps: BuilderDeps): Promise<void> {
  const doc = await load_template(mode);

  const stage = await read_setting(SETTING_KEYS.stage_version_key);
  obj_at(doc, 'log', 'log').level = stage === 'dev' ? 'debug' : 'info';

  console.info(BUILD_LINES[mode]);

  const subscription = await deps.read_subscription_config(identifier);

  const cachePath = await invoke('plugin:path|join', { paths: [await config_directory(), ENGINE_CACHE_FILES[mode]] });

  if (is_rules_mode(mode)) {
    const [reject, direct, proxy] = await Promise.all(RULE_ACTIONS.map((a) => load_custom_ruleset(a)));
    inject_custom_rules(doc, { reject: reject!, direct: direct!, proxy: proxy! });
  }

  const port = await proxy_port_setting();
  // The bypass-router switch is read once: for the TUN inbound in the TUN modes, and in every
  // mode for the mixed inbound's listen address.
  let bypass: boolean | undefined;
  if (is_tun_mode(mode)) {
    bypass = truthy(await read_setting(SETTING_KEYS.enable_bypass_router_key));
    const os = await invoke('plugin:os|os_type');
    const stack = await read_setting(SETTING_KEYS.tun_stack_key);
    apply_tun_inbound(doc, { bypass, port, os, stack });
  }

  apply_control_and_cache(doc, await control_secret(), cachePath);

  const allowLan = truthy(await read_setting(SETTING_KEYS.allow_lan_key));
  bypass ??= truthy(await read_setting(SETTING_KEYS.enable_bypass_router_key));
  apply_mixed_inbound(doc, allowLan, bypass, port);

  await apply_dns_mode(doc, truthy(await read_setting(SETTING_KEYS.use_dhcp_key)), resolve_direct_dns);

  merge_subscription_outbounds(doc, subscription);
  await write_config_file(CONFIG_FILE_NAME, JSON.stringify(doc));
}
