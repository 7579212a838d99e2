/** Inputs and expected outputs of the builder tests: settings, subscription and hand-made edits. */
import { vi } from 'vitest';
import type { OsType } from '../bridge';
import { fakePage } from '../test-support/page';
import type { ReadSubscriptionConfig } from './builder';
import expectedMixed from './fixtures/expected-mixed.json?raw';
import expectedTun from './fixtures/expected-tun.json?raw';
import expectedMixedGlobal from './fixtures/expected-mixed-global.json?raw';
import expectedTunGlobal from './fixtures/expected-tun-global.json?raw';
import subscriptionText from './fixtures/subscription.json?raw';
import { builtin_template } from './snapshots';
import type { TemplateMode } from './template-mode';
import { template_cache_key } from './templates';

export type Doc = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

export const CONFIG_DIR = '/home/user/.config/io.velmonet.tavrix';
export const EXPECTED: Record<TemplateMode, string> = {
  mixed: expectedMixed,
  tun: expectedTun,
  'mixed-global': expectedMixedGlobal,
  'tun-global': expectedTunGlobal,
};

/** Settings of the fixtures in fixtures/expected-*.json. */
const BASE_SETTINGS: Record<string, unknown> = {
  clash_api_secret_key: '0123456789abcdef01234567',
  proxy_port_key: 7890,
  direct_dns: ' 198.51.100.53 ',
  custom_ruleset_reject: '{"domain":["ads.example"],"domain_suffix":[".tracker.example"],"ip_cidr":[]}',
  custom_ruleset_direct: '{"domain":["a.example"],"domain_suffix":[],"ip_cidr":["192.0.2.0/24"]}',
  custom_ruleset_proxy: '{"domain":[],"domain_suffix":[],"ip_cidr":[]}',
};

export interface Setup {
  settings?: Record<string, unknown>;
  os?: OsType;
  subscription?: unknown;
  optimalDns?: string;
}

export function builderPage(setup: Setup = {}) {
  const { settings = {}, os = 'windows', optimalDns = '198.51.100.99' } = setup;
  const subscription: unknown = 'subscription' in setup ? setup.subscription : JSON.parse(subscriptionText);
  const merged = { ...BASE_SETTINGS, ...settings };
  for (const [k, v] of Object.entries(merged)) if (v === undefined) delete merged[k];
  const page = fakePage(merged);
  const written: { path: string; data: string; options: unknown }[] = [];
  page.host
    .handle('plugin:path|resolve_directory', ({ directory }) => (directory === 'app_config' ? CONFIG_DIR : '/elsewhere'))
    .handle('plugin:path|join', ({ paths }) => paths.join('/'))
    .handle('plugin:os|os_type', () => os)
    .handle('get_optimal_local_dns_server', () => optimalDns)
    .handle('plugin:fs|write_file', ({ path, data, options }) => {
      written.push({ path, data, options });
      return null;
    });
  const read: ReadSubscriptionConfig = vi.fn(async () => subscription);
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  return { ...page, written, read, warn };
}

const inbound = (doc: Doc, tag: string) => doc.inbounds.find((i: Doc) => i.tag === tag);
const markerRule = (doc: Doc, action: string) =>
  doc.route.rules.find((r: Doc) => r.domain?.[0] === `${action}-tag.tavrix.example`);

export interface Case {
  name: string;
  mode: TemplateMode;
  setup?: Setup;
  /** The hand-made change from the fixture of the mode that this case expects. */
  edit?: (doc: Doc) => void;
  warnings?: string[];
}

const C = {
  tag: 'C',
  type: 'vless',
  server: '203.0.113.4',
  server_port: 443,
  uuid: '9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d',
};

const D = { tag: 'D', type: 'shadowsocks', server: '203.0.113.5', server_port: 8388, method: 'aes-128-gcm', password: 'p' };

/** The system server of the fixtures written as another form of direct DNS. */
const systemServer = (d: Doc, fields: Doc) => void (d.dns.servers[0] = { tag: 'system', ...fields, connect_timeout: '5s' });
const resolverServer = { tag: 'system-resolver', type: 'udp', server: '198.51.100.99', server_port: 53 };

/**
 * Settings and content that the engine would refuse, or would fail to start with, unless the
 * builder maps, skips or leaves them out.
 */
export const FIDELITY_CASES: Case[] = [
  {
    name: 'direct DNS over TLS by host name',
    mode: 'mixed',
    setup: { settings: { direct_dns: ' tls://dns.example ' } },
    edit: (d) => {
      systemServer(d, { type: 'tls', server: 'dns.example', server_port: 853 });
      d.dns.servers[0].domain_resolver = 'system-resolver';
      d.dns.servers.push(resolverServer);
    },
  },
  {
    name: 'direct DNS over HTTPS with a path',
    mode: 'tun',
    setup: { settings: { direct_dns: 'https://198.51.100.1/custom-query' } },
    edit: (d) => {
      systemServer(d, { type: 'https', server: '198.51.100.1', server_port: 443 });
      d.dns.servers[0].path = '/custom-query';
    },
  },
  {
    name: 'direct DNS over HTTP/3 to an IPv6 address',
    mode: 'mixed-global',
    setup: { settings: { direct_dns: 'h3://[2001:db8::53]' } },
    edit: (d) => {
      systemServer(d, { type: 'h3', server: '2001:db8::53', server_port: 443 });
      d.dns.servers[0].path = '/dns-query';
    },
  },
  {
    name: 'direct DNS as udp:// with a port',
    mode: 'tun-global',
    setup: { settings: { direct_dns: 'udp://198.51.100.1:5353' } },
    edit: (d) => systemServer(d, { type: 'udp', server: '198.51.100.1', server_port: 5353 }),
  },
  {
    name: 'direct DNS by plain host name',
    mode: 'mixed',
    setup: { settings: { direct_dns: 'dns.example' } },
    edit: (d) => {
      systemServer(d, { type: 'udp', server: 'dns.example', server_port: 53 });
      d.dns.servers[0].domain_resolver = 'system-resolver';
      d.dns.servers.push(resolverServer);
    },
  },
  {
    name: 'a stored direct DNS that no server form fits',
    mode: 'mixed',
    setup: { settings: { direct_dns: 'dhcp://auto' } },
    edit: (d) => void (d.dns.servers[0].server = '198.51.100.99'),
    warnings: ['[CONFIG] Skipping the direct DNS "dhcp://auto": not a form the engine can use', '[CONFIG] Skipping duplicate outbound tag: A'],
  },
  {
    name: 'stored custom IP rules that are no address or range',
    mode: 'tun',
    setup: {
      settings: {
        custom_ruleset_direct: JSON.stringify({
          domain: ['a.example'],
          domain_suffix: [],
          ip_cidr: ['192.0.2.0/24', '192.0.2.0/33', 'not-an-ip', '2001:db8::/129', '2001:db8::/32', '198.51.100.7', 7],
        }),
      },
    },
    edit: (d) => void (markerRule(d, 'direct').ip_cidr = ['192.0.2.0/24', '2001:db8::/32', '198.51.100.7']),
    warnings: [
      '[CONFIG] Skipping custom direct rule ip_cidr "192.0.2.0/33": not a valid IP address or range',
      '[CONFIG] Skipping custom direct rule ip_cidr "not-an-ip": not a valid IP address or range',
      '[CONFIG] Skipping custom direct rule ip_cidr "2001:db8::/129": not a valid IP address or range',
      '[CONFIG] Skipping custom direct rule ip_cidr 7: not a valid IP address or range',
      '[CONFIG] Skipping duplicate outbound tag: A',
    ],
  },
  {
    name: 'subscription nodes the engine cannot or must not load',
    mode: 'mixed',
    setup: {
      subscription: {
        outbounds: [
          { tag: 'wg', type: 'wireguard', server: '203.0.113.6', server_port: 51820, private_key: 'k', peer_public_key: 'p' },
          { tag: 'C', type: 'vless', server: '203.0.113.4', server_port: 443, uuid: C.uuid },
          { tag: 'ssr', type: 'shadowsocksr', server: '203.0.113.7', server_port: 1, method: 'none', password: 'p' },
          { tag: 'ech', type: 'trojan', server: '203.0.113.8', server_port: 443, password: 'p', tls: { enabled: true, ech: { enabled: true, pq_signature_schemes_enabled: true } } },
          { tag: 'onion', type: 'tor', executable_path: 'C:\\tor\\tor.exe', extra_args: ['--ControlPort', '9051'] },
          { tag: 'key-file', type: 'trojan', server: '203.0.113.9', server_port: 443, password: 'p', tls: { enabled: true, certificate_path: '/etc/ssl/x.pem' } },
          { tag: 'via-wg', type: 'vmess', server: '203.0.113.10', server_port: 443, uuid: C.uuid, detour: 'wg' },
          { tag: 'via-via-wg', type: 'vmess', server: '203.0.113.11', server_port: 443, uuid: C.uuid, detour: 'via-wg' },
          { tag: 'teleport', type: 'teleport', server: '203.0.113.12' },
          D,
          { tag: 'via-D', type: 'vmess', server: '203.0.113.13', server_port: 443, uuid: C.uuid, detour: 'D' },
          { tag: 'naive', type: 'naive', server: '203.0.113.14', server_port: 443, username: 'u', password: 'p' },
        ],
      },
    },
    edit: (d) => {
      const kept = ['C', 'D', 'via-D', 'naive'];
      d.outbounds[1].outbounds = ['auto', ...kept];
      d.outbounds[2].outbounds = kept;
      d.outbounds.splice(
        3,
        2,
        { tag: 'C', type: 'vless', server: '203.0.113.4', server_port: 443, uuid: C.uuid, domain_resolver: 'system' },
        { ...D, domain_resolver: 'system' },
        { tag: 'via-D', type: 'vmess', server: '203.0.113.13', server_port: 443, uuid: C.uuid, detour: 'D', domain_resolver: 'system' },
        { tag: 'naive', type: 'naive', server: '203.0.113.14', server_port: 443, username: 'u', password: 'p', domain_resolver: 'system' },
      );
    },
    warnings: [
      '[CONFIG] Leaving out node wg: type wireguard: the engine removed WireGuard outbounds (WireGuard is an endpoint now)',
      '[CONFIG] Leaving out node ssr: type shadowsocksr: the engine removed ShadowsocksR',
      '[CONFIG] Leaving out node ech: member tls.ech.pq_signature_schemes_enabled is a legacy form the engine refuses',
      '[CONFIG] Leaving out node onion: type tor starts a program',
      '[CONFIG] Leaving out node key-file: member tls.certificate_path names a local file, folder or program',
      '[CONFIG] Leaving out node teleport: unknown outbound type teleport',
      '[CONFIG] Leaving out node via-wg: its detour "wg" is not in the configuration',
      '[CONFIG] Leaving out node via-via-wg: its detour "via-wg" is not in the configuration',
    ],
  },
  {
    name: 'a remote template with an outbound that starts a program',
    mode: 'mixed',
    setup: {
      settings: {
        [template_cache_key('mixed')]: JSON.stringify(
          ((t: Doc) => {
            t.outbounds.push({ tag: 'tor-out', type: 'tor', executable_path: '/usr/bin/tor', data_directory: '/tmp/tor' });
            t.route.rules.push({ domain_suffix: ['.onion'], outbound: 'tor-out' });
            return t;
          })(builtin_template('mixed') as Doc),
        ),
      },
    },
    warnings: ['[CONFIG] Leaving out node tor-out: type tor starts a program', '[CONFIG] Skipping duplicate outbound tag: A'],
  },
  {
    name: 'a stored TUN stack outside the offered ones',
    mode: 'tun',
    setup: { settings: { tun_stack_key: 'lwip' } },
    warnings: ['[CONFIG] Ignoring the stored TUN stack "lwip": not one of system, gvisor, mixed', '[CONFIG] Skipping duplicate outbound tag: A'],
  },
];

export const CASES: Case[] = [
  { name: 'the fixture', mode: 'mixed', warnings: ['[CONFIG] Skipping duplicate outbound tag: A'] },
  { name: 'the fixture', mode: 'tun', warnings: ['[CONFIG] Skipping duplicate outbound tag: A'] },
  { name: 'the fixture', mode: 'mixed-global', warnings: ['[CONFIG] Skipping duplicate outbound tag: A'] },
  { name: 'the fixture', mode: 'tun-global', warnings: ['[CONFIG] Skipping duplicate outbound tag: A'] },
  ...(['mixed', 'tun', 'mixed-global', 'tun-global'] as const).map((mode) => ({
    name: 'LAN access on',
    mode,
    setup: { settings: { allow_lan_key: true } },
    edit: (d: Doc) => void (inbound(d, 'mixed').listen = '0.0.0.0'),
  })),
  ...(['mixed', 'tun'] as const).map((mode) => ({
    name: 'no custom rules stored',
    mode,
    setup: { settings: { custom_ruleset_reject: undefined, custom_ruleset_direct: undefined, custom_ruleset_proxy: undefined } },
    edit: (d: Doc) => {
      Object.assign(markerRule(d, 'reject'), { domain: ['reject-tag.tavrix.example'], domain_suffix: [] });
      Object.assign(markerRule(d, 'direct'), { domain: ['direct-tag.tavrix.example'], ip_cidr: [] });
    },
  })),
  {
    name: 'a subscription whose tags collide with the template',
    mode: 'mixed',
    setup: {
      subscription: {
        outbounds: [
          { tag: 'direct', type: 'vmess', server: '203.0.113.9', server_port: 1 },
          { tag: 'auto', type: 'shadowsocks', server: '203.0.113.9', server_port: 2 },
          { tag: 'ExitGateway', type: 'trojan', server: '203.0.113.9', server_port: 3 },
          C,
          { type: 'vmess', server: '203.0.113.9', server_port: 4 },
        ],
      },
    },
    edit: (d) => {
      d.outbounds[1].outbounds = ['auto', 'C'];
      d.outbounds[2].outbounds = ['C'];
      d.outbounds.splice(3, 2, { ...C, domain_resolver: 'system' });
    },
    warnings: [
      '[CONFIG] Skipping duplicate outbound tag: direct',
      '[CONFIG] Skipping duplicate outbound tag: auto',
      '[CONFIG] Skipping duplicate outbound tag: ExitGateway',
      '[CONFIG] Skipping outbound without tag',
    ],
  },
  {
    name: 'DHCP',
    mode: 'mixed',
    setup: { settings: { use_dhcp_key: true } },
    edit: (d) => void (d.dns.servers[0] = { tag: 'system', type: 'dhcp', connect_timeout: '5s' }),
  },
  {
    name: 'no direct DNS stored: the back end chooses',
    mode: 'mixed-global',
    setup: { settings: { direct_dns: undefined }, optimalDns: ' 198.51.100.99\n' },
    edit: (d) => void (d.dns.servers[0].server = '198.51.100.99'),
  },
  {
    name: 'no direct DNS and no answer from the back end',
    mode: 'mixed-global',
    setup: { settings: { direct_dns: '' }, optimalDns: '' },
    edit: (d) => void (d.dns.servers[0].server = '223.5.5.5'),
  },
  {
    name: 'bypass router',
    mode: 'tun',
    setup: { settings: { enable_bypass_router_key: true } },
    edit: (d) => {
      inbound(d, 'tun').route_exclude_address = [
        '127.0.0.0/8',
        '169.254.0.0/16',
        '192.0.0.0/24',
        '224.0.0.0/4',
        '240.0.0.0/4',
        '255.255.255.255/32',
        'fe80::/10',
        'fc00::/7',
        'ff01::/16',
        'ff02::/16',
        'ff03::/16',
        'ff04::/16',
        'ff05::/16',
        '10.0.0.1/32',
      ];
      inbound(d, 'mixed').listen = '0.0.0.0';
      d.inbounds.push({ tag: 'dns-in', type: 'direct', listen: '::', listen_port: 53 });
    },
  },
  {
    name: 'bypass router with LAN access off',
    mode: 'mixed',
    setup: { settings: { enable_bypass_router_key: true } },
    edit: (d) => void (inbound(d, 'mixed').listen = '0.0.0.0'),
  },
  {
    name: 'a stored TUN stack on Windows',
    mode: 'tun-global',
    setup: { settings: { tun_stack_key: 'system' } },
    edit: (d) => void (inbound(d, 'tun').stack = 'system'),
  },
  { name: 'Linux', mode: 'tun', edit: (d) => void (inbound(d, 'tun').stack = 'system'), setup: { os: 'linux' } },
  {
    name: 'Linux with a stored stack',
    mode: 'tun',
    setup: { os: 'linux', settings: { tun_stack_key: 'mixed' } },
    edit: (d) => void (inbound(d, 'tun').stack = 'mixed'),
  },
  {
    name: 'macOS ignores the stored stack',
    mode: 'tun',
    setup: { os: 'macos', settings: { tun_stack_key: 'system' } },
    edit: (d) => void (inbound(d, 'tun').interface_name = 'utun233'),
  },
  { name: 'stage dev', mode: 'mixed-global', setup: { settings: { stage_version_key: 'dev' } }, edit: (d) => void (d.log.level = 'debug') },
  { name: 'stage beta', mode: 'tun', setup: { settings: { stage_version_key: 'beta' } } },
  {
    name: 'a port stored as text',
    mode: 'tun',
    setup: { settings: { proxy_port_key: '8080' } },
    edit: (d) => {
      inbound(d, 'mixed').listen_port = 8080;
      inbound(d, 'tun').platform.http_proxy.server_port = 8080;
    },
  },
  ...FIDELITY_CASES,
  ...[70000, 0].map((port) => ({
    name: `an invalid port ${port}`,
    mode: 'tun' as const,
    setup: { settings: { proxy_port_key: port } },
    edit: (d: Doc) => {
      inbound(d, 'mixed').listen_port = 6789;
      inbound(d, 'tun').platform.http_proxy.server_port = 6789;
    },
  })),
];

