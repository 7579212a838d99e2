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
  DEFAULT_DNS_SERVER,
  proxy_port_setting,
  read_setting,
  resolve_direct_dns,
  SETTING_KEYS,
} from '../utils/settings-store';
import { is_ip, is_ip_or_range, parse_direct_dns } from './engine-forms';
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

/** Outbound types the engine (1.14) loads. */
const OUTBOUND_TYPES = new Set([
  'anytls', 'block', 'direct', 'http', 'hysteria', 'hysteria2', 'naive', 'selector', 'shadowsocks', 'shadowtls',
  'socks', 'ssh', 'tor', 'trojan', 'tuic', 'urltest', 'vless', 'vmess',
]);
const ENDPOINT_TYPES = new Set(['wireguard', 'tailscale']);
/** Outbound types the engine still knows but refuses to build. */
const REMOVED_OUTBOUND_TYPES: Record<string, string> = {
  wireguard: 'the engine removed WireGuard outbounds (WireGuard is an endpoint now)',
  shadowsocksr: 'the engine removed ShadowsocksR',
  dns: 'the engine removed the dns outbound',
};
/** Types whose outbound starts a program on this machine. */
const PROGRAM_TYPES = new Set(['tor']);
/** Members that name a local file, folder or program (besides every `*_path` and `*_directory`). */
const LOCAL_MEMBERS = new Set(['executable_path', 'extra_args', 'torrc', 'data_directory']);
/** Legacy members the engine still decodes but refuses. */
const LEGACY_MEMBERS = new Set(['pq_signature_schemes_enabled', 'dynamic_record_sizing_disabled']);

/** The stacks the settings offer; a stored value outside them builds as the template's stack. */
const TUN_STACKS = new Set(['system', 'gvisor', 'mixed']);

/** The DNS server that finds the address of a direct DNS server given by host name. */
export const DIRECT_DNS_RESOLVER_TAG = 'system-resolver';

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
      for (const value of set[kind]) {
        // Entries stored before they were checked on entry: the engine refuses the whole
        // configuration for one that is not a text, or not an address or range.
        if (typeof value !== 'string' || (kind === 'ip_cidr' && !is_ip_or_range(value))) {
          console.warn(`[CONFIG] Skipping custom ${action} rule ${kind} ${JSON.stringify(value)}: not a valid ${kind === 'ip_cidr' ? 'IP address or range' : 'text'}`);
          continue;
        }
        (rule[kind] as unknown[]).push(value);
      }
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
  if (os !== 'macos' && stack !== undefined && stack !== null && stack !== '') {
    if (typeof stack === 'string' && TUN_STACKS.has(stack)) tun.stack = stack;
    else console.warn(`[CONFIG] Ignoring the stored TUN stack ${JSON.stringify(stack)}: not one of system, gvisor, mixed`);
  }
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

/** The back end's choice of a plain resolver address (the built-in one when it has none). */
export async function chosen_dns_server(): Promise<string> {
  const best = (await invoke('get_optimal_local_dns_server')).trim();
  return best !== '' ? best : DEFAULT_DNS_SERVER;
}

/**
 * The `system` DNS server becomes DHCP, or the direct resolver as the engine's server object of
 * its form (udp, tcp, tls, quic, https, h3). A resolver given by host name gets a plain resolver
 * of the back end's choice as its `domain_resolver`. A stored text the engine could not use
 * (stored before texts were checked on entry) is skipped for the back end's choice.
 */
export async function apply_dns_mode(
  doc: Obj,
  useDhcp: boolean,
  directDns: () => Promise<string>,
  chosenDns: () => Promise<string> = chosen_dns_server,
): Promise<void> {
  const servers = list_at(obj_at(doc, 'dns', 'dns'), 'servers', 'dns.servers');
  for (const server of [...servers]) {
    if (!is_obj(server) || server.tag !== 'system') continue;
    if (useDhcp) {
      server.type = 'dhcp';
      delete server.server;
      delete server.server_port;
      console.info('启用 DHCP DNS 模式');
      continue;
    }
    const address = await directDns();
    console.info('当前使用直连 DNS 地址：', address);
    let form = parse_direct_dns(address);
    if (!form) {
      console.warn(`[CONFIG] Skipping the direct DNS ${JSON.stringify(address.trim())}: not a form the engine can use`);
      form = parse_direct_dns(await chosenDns()) ?? parse_direct_dns(DEFAULT_DNS_SERVER)!;
    }
    server.type = form.type;
    server.server = form.server;
    server.server_port = form.server_port;
    if (form.path !== undefined) server.path = form.path;
    if (form.needs_resolver) {
      const chosen = (await chosenDns()).trim();
      const resolver = is_ip(chosen) ? chosen : DEFAULT_DNS_SERVER;
      server.domain_resolver = DIRECT_DNS_RESOLVER_TAG;
      if (!servers.some((s) => is_obj(s) && s.tag === DIRECT_DNS_RESOLVER_TAG)) {
        servers.push({ tag: DIRECT_DNS_RESOLVER_TAG, type: 'udp', server: resolver, server_port: 53 });
      }
    }
    console.info('启用 UDP DNS 模式, 服务器地址：', server.server);
  }
}

/**
 * Why the engine could not, or must not, load an outbound or endpoint: a type it removed or does
 * not know, a type that starts a program, a member naming a local file, folder or program, a
 * legacy member it refuses. Null when none of these holds.
 */
export function unloadable_reason(item: Obj, kind: 'outbound' | 'endpoint'): string | null {
  const type = item.type;
  if (typeof type !== 'string') return 'it has no type';
  if (kind === 'outbound' && type in REMOVED_OUTBOUND_TYPES) return `type ${type}: ${REMOVED_OUTBOUND_TYPES[type]}`;
  if (PROGRAM_TYPES.has(type)) return `type ${type} starts a program`;
  if (!(kind === 'outbound' ? OUTBOUND_TYPES : ENDPOINT_TYPES).has(type)) return `unknown ${kind} type ${type}`;
  const walk = (value: unknown, path: string): string | null => {
    if (Array.isArray(value)) {
      for (const v of value) {
        const found = walk(v, path);
        if (found) return found;
      }
      return null;
    }
    if (!is_obj(value)) return null;
    for (const [key, v] of Object.entries(value)) {
      const at = path ? `${path}.${key}` : key;
      if (LOCAL_MEMBERS.has(key) || key.endsWith('_path') || key.endsWith('_directory')) {
        return `member ${at} names a local file, folder or program`;
      }
      if (LEGACY_MEMBERS.has(key)) return `member ${at} is a legacy form the engine refuses`;
      const found = walk(v, at);
      if (found) return found;
    }
    return null;
  };
  return walk(item, '');
}

function leave_out(tag: unknown, reason: string): void {
  console.warn(`[CONFIG] Leaving out node ${typeof tag === 'string' ? tag : JSON.stringify(tag)}: ${reason}`);
}

/**
 * The template's own outbounds after the three the builder fills, and its endpoints, pass the
 * same filter as the nodes (a remote template is content from the network too). What is left out
 * also leaves the groups and the route rules that name it.
 */
export function filter_template_outbounds(doc: Obj): void {
  const removed = new Set<unknown>();
  const outbounds = list_at(doc, 'outbounds', 'outbounds');
  for (let i = outbounds.length - 1; i >= 3; i--) {
    const ob = outbounds[i];
    const reason = is_obj(ob) ? unloadable_reason(ob, 'outbound') : 'it is not an object';
    if (reason === null) continue;
    leave_out(is_obj(ob) ? ob.tag : undefined, reason);
    if (is_obj(ob)) removed.add(ob.tag);
    outbounds.splice(i, 1);
  }
  if (Array.isArray(doc.endpoints)) {
    doc.endpoints = doc.endpoints.filter((ep) => {
      const reason = is_obj(ep) ? unloadable_reason(ep, 'endpoint') : 'it is not an object';
      if (reason === null) return true;
      leave_out(is_obj(ep) ? ep.tag : undefined, reason);
      if (is_obj(ep)) removed.add(ep.tag);
      return false;
    });
  }
  if (removed.size === 0) return;
  for (const ob of outbounds) {
    if (is_obj(ob) && Array.isArray(ob.outbounds)) ob.outbounds = ob.outbounds.filter((t) => !removed.has(t));
  }
  const route = doc.route;
  if (is_obj(route) && Array.isArray(route.rules)) {
    route.rules = route.rules.filter((r) => !(is_obj(r) && removed.has(r.outbound)));
  }
}

/**
 * Appends the subscription's nodes to the template: each to the selector (second outbound) and
 * the urltest (third), and whole to the outbounds. Outbounds that are not nodes are left out. A
 * tag may name one outbound only: a node whose tag an earlier node or one of the template's own
 * outbounds already has is skipped, since the engine refuses a document with a repeated tag.
 * Nodes the engine could not or must not load (`unloadable_reason`, or a detour to an outbound
 * that is not in the result) are left out, each with one console line; with no node left the
 * build fails with "no_node".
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
  if (Array.isArray(doc.endpoints)) for (const ep of doc.endpoints) if (is_obj(ep)) taken.add(ep.tag);
  let nodes: Obj[] = [];
  for (const ob of subscription.outbounds) {
    if (!is_obj(ob) || (typeof ob.type === 'string' && NON_NODE_TYPES.has(ob.type))) continue;
    const tag = ob.tag;
    if (typeof tag !== 'string' || tag === '') {
      console.warn('[CONFIG] Skipping outbound without tag');
      continue;
    }
    const reason = unloadable_reason(ob, 'outbound');
    if (reason !== null) {
      leave_out(tag, reason);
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
  // A node that goes out through another one needs that one in the result; leaving one out can
  // strand another, so this runs until nothing changes.
  for (let changed = true; changed; ) {
    changed = false;
    const present = new Set<unknown>([...outbounds, ...(Array.isArray(doc.endpoints) ? doc.endpoints : [])].map((o) => (is_obj(o) ? o.tag : undefined)));
    for (const n of nodes) present.add(n.tag);
    nodes = nodes.filter((n) => {
      if (n.detour === undefined || n.detour === null || n.detour === '' || present.has(n.detour)) return true;
      leave_out(n.tag, `its detour ${JSON.stringify(n.detour)} is not in the configuration`);
      changed = true;
      return false;
    });
  }
  // With no node the groups would be empty, which the engine refuses: the connect road says so.
  if (nodes.length === 0) throw new Error('no_node');
  for (const node of nodes) {
    selector.outbounds.push(node.tag);
    urltest.outbounds.push(node.tag);
    outbounds.push(node);
  }
}

/** The tags of the rule sets that the route and DNS rules and the TUN inbounds name. */
function referenced_rule_sets(doc: Obj): Set<unknown> {
  const used = new Set<unknown>();
  const visit = (rules: unknown): void => {
    if (!Array.isArray(rules)) return;
    for (const rule of rules) {
      if (!is_obj(rule)) continue;
      const sets = rule.rule_set;
      for (const tag of Array.isArray(sets) ? sets : [sets]) used.add(tag);
      visit(rule.rules);
    }
  };
  if (is_obj(doc.route)) visit(doc.route.rules);
  if (is_obj(doc.dns)) visit(doc.dns.rules);
  if (Array.isArray(doc.inbounds)) {
    for (const inbound of doc.inbounds) {
      if (!is_obj(inbound)) continue;
      for (const key of ['route_address_set', 'route_exclude_address_set']) {
        const sets = inbound[key];
        for (const tag of Array.isArray(sets) ? sets : [sets]) used.add(tag);
      }
    }
  }
  return used;
}

/**
 * Declares only the rule sets that some rule names: the engine downloads every declared rule set
 * before it opens its control port, whether a rule uses it or not.
 */
export function prune_rule_sets(doc: Obj): void {
  const route = doc.route;
  if (!is_obj(route) || !Array.isArray(route.rule_set)) return;
  const used = referenced_rule_sets(doc);
  route.rule_set = route.rule_set.filter((set) => is_obj(set) && used.has(set.tag));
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

  filter_template_outbounds(doc);
  merge_subscription_outbounds(doc, subscription);
  prune_rule_sets(doc);
  await write_config_file(CONFIG_FILE_NAME, JSON.stringify(doc));
}
