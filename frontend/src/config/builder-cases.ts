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
import type { TemplateMode } from './template-mode';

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
    name: 'an empty subscription',
    mode: 'tun',
    setup: { subscription: { outbounds: [] } },
    edit: (d) => {
      d.outbounds[1].outbounds = ['auto'];
      d.outbounds[2].outbounds = [];
      d.outbounds.splice(3);
    },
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

