import { describe, expect, it } from 'vitest';
import { builtin_template, builtin_template_text, RULE_MARKER_DOMAINS } from './snapshots';
import { TEMPLATE_MODES } from './template-mode';
import { PRODUCT_WEBSITE_URL } from '../data/import';

type Doc = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

const MIRROR = 'https://cdn.jsdelivr.net';

describe('built-in snapshots', () => {
  it('the mixed text is compact, starts with log, ends with http_clients and parses back unchanged', () => {
    const text = builtin_template_text('mixed');
    expect(text.startsWith('{"log":{')).toBe(true);
    expect(text.endsWith('"http_clients":[{"tag":"rule-set-download","detour":"ExitGateway"}]}')).toBe(true);
    expect(JSON.stringify(JSON.parse(text))).toBe(text);
    expect(Object.keys(JSON.parse(text))).toEqual(['log', 'dns', 'inbounds', 'route', 'experimental', 'outbounds', 'http_clients']);
  });

  it('declares the 13 rule sets in order in every mode, the two "@cn" files beside their neighbours', () => {
    const expected = [
      ['geoip-cn', 'binary', '/gh/MetaCubeX/meta-rules-dat@sing/geo/geoip/cn.srs'],
      ['geosite-geolocation-cn', 'source', '/gh/MetaCubeX/meta-rules-dat@sing/geo/geosite/geolocation-cn.json'],
      ['geosite-linkedin', 'binary', '/gh/SagerNet/sing-geosite@rule-set/geosite-linkedin.srs'],
      ['geosite-linkedin-cn', 'binary', '/gh/SagerNet/sing-geosite@rule-set/geosite-linkedin@cn.srs'],
      ['geosite-geolocation-!cn', 'source', '/gh/MetaCubeX/meta-rules-dat@sing/geo/geosite/geolocation-!cn.json'],
      ['geosite-not-cn', 'binary', '/gh/MetaCubeX/meta-rules-dat@sing/geo/geosite/geolocation-!cn.srs'],
      ['geosite-cn', 'binary', '/gh/SagerNet/sing-geosite@rule-set/geosite-cn.srs'],
      ['geosite-apple', 'binary', '/gh/SagerNet/sing-geosite@rule-set/geosite-apple.srs'],
      ['geosite-microsoft-cn', 'binary', '/gh/SagerNet/sing-geosite@rule-set/geosite-microsoft@cn.srs'],
      ['geosite-samsung', 'binary', '/gh/SagerNet/sing-geosite@rule-set/geosite-samsung.srs'],
      ['geosite-telegram', 'binary', '/gh/SagerNet/sing-geosite@rule-set/geosite-telegram.srs'],
      ['geosite-private', 'binary', '/gh/SagerNet/sing-geosite@rule-set/geosite-private.srs'],
      ['geosite-tiktok', 'binary', '/gh/SagerNet/sing-geosite@rule-set/geosite-tiktok.srs'],
    ].map(([tag, format, path]) => ({ tag, type: 'remote', format, url: MIRROR + path }));
    for (const mode of TEMPLATE_MODES) expect((builtin_template(mode) as Doc).route.rule_set).toEqual(expected);
  });

  it.each([
    { mode: 'mixed', servers: ['system', 'dns_proxy'], dnsRules: 7, inbounds: ['mixed'], routeRules: 11, markers: true },
    { mode: 'tun', servers: ['system', 'dns_proxy', 'remote'], dnsRules: 9, inbounds: ['tun', 'mixed'], routeRules: 12, markers: true },
    { mode: 'mixed-global', servers: ['system', 'dns_proxy'], dnsRules: 2, inbounds: ['mixed'], routeRules: 5, markers: false },
    { mode: 'tun-global', servers: ['system', 'dns_proxy', 'remote'], dnsRules: 3, inbounds: ['tun', 'mixed'], routeRules: 6, markers: false },
  ] as const)('$mode has the shape the builder relies on', ({ mode, servers, dnsRules, inbounds, routeRules, markers }) => {
    const doc = builtin_template(mode) as Doc;
    expect(doc.dns.servers.map((s: Doc) => s.tag)).toEqual(servers);
    expect(doc.dns.rules).toHaveLength(dnsRules);
    expect(doc.inbounds.map((i: Doc) => `${i.type}/${i.tag}`)).toEqual(inbounds.map((t) => `${t}/${t}`));
    expect(doc.route.rules).toHaveLength(routeRules);
    expect(doc.route.final).toBe('ExitGateway');
    expect(doc.outbounds.map((o: Doc) => `${o.tag}:${o.type}`)).toEqual(['direct:direct', 'ExitGateway:selector', 'auto:urltest']);
    expect(doc.experimental).toEqual({ clash_api: {}, cache_file: {} });

    const mixed = doc.inbounds.find((i: Doc) => i.tag === 'mixed');
    expect([mixed.listen, mixed.listen_port]).toEqual(['127.0.0.1', 6789]);
    const tun = doc.inbounds.find((i: Doc) => i.tag === 'tun');
    if (tun) {
      expect(tun.platform.http_proxy).toEqual({ enabled: true, server: '127.0.0.1', server_port: 6789 });
      expect(tun.address[0]).toBe('172.19.0.1/30');
      expect(tun.stack).toBe('gvisor');
    }

    // The marker rules stand right after the private-address rule (and the ICMP rule), in
    // reject, direct, proxy order, each with the action's verdict.
    const markerAt = (domain: string) => doc.route.rules.findIndex((r: Doc) => r.domain?.includes(domain));
    const at = [markerAt(RULE_MARKER_DOMAINS.reject), markerAt(RULE_MARKER_DOMAINS.direct), markerAt(RULE_MARKER_DOMAINS.proxy)];
    if (!markers) {
      expect(at).toEqual([-1, -1, -1]);
      return;
    }
    const first = doc.route.rules.findIndex((r: Doc) => r.ip_is_private === true) + (tun ? 2 : 1);
    expect(at).toEqual([first, first + 1, first + 2]);
    expect(doc.route.rules[first]).toEqual({ domain: [RULE_MARKER_DOMAINS.reject], domain_suffix: [], ip_cidr: [], action: 'reject' });
    expect(doc.route.rules[first + 1].outbound).toBe('direct');
    expect(doc.route.rules[first + 2].outbound).toBe('ExitGateway');
  });
});

describe('outside hosts the front end names by default', () => {
  // A real engine must be able to download the rule sets, and no default may point at a domain
  // that someone else can register: operator services stay under the reserved "tavrix.example".
  const hosts = (doc: Doc) => [
    ...doc.route.rule_set.map((r: Doc) => new URL(r.url).hostname),
    new URL(doc.outbounds[2].url).hostname,
  ];

  it.each(TEMPLATE_MODES)('%s downloads its rule sets from the public GitHub mirror', (mode) => {
    const rules = (builtin_template(mode) as Doc).route.rule_set.map((r: Doc) => new URL(r.url));
    expect(new Set(rules.map((u: URL) => `${u.protocol}//${u.host}`))).toEqual(new Set(['https://cdn.jsdelivr.net']));
    expect(builtin_template_text(mode)).not.toContain('{{');
    expect(hosts(builtin_template(mode) as Doc).every((h: string) => !h.endsWith('.tavrix.example'))).toBe(true);
  });

  it('the product site is under the reserved operator domain', () => {
    expect(new URL(PRODUCT_WEBSITE_URL).hostname).toBe('tavrix.example');
  });
});
