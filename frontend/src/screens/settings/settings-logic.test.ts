import { describe, expect, it } from 'vitest';
import {
  direct_dns_problem,
  kernel_version_of,
  lan_address_unusable,
  os_display,
  parse_port_text,
  port_digits,
  port_field_error,
  proxy_save_work,
  user_agent_choice,
  user_agent_problem,
  user_agent_value,
  type ProxyChange,
} from './settings-logic';

describe('port text', () => {
  it.each([
    { typed: '8081', port: 8081, error: undefined },
    { typed: ' 80 ', port: 80, error: undefined },
    { typed: '1', port: 1, error: undefined },
    { typed: '65535', port: 65535, error: undefined },
    { typed: '', port: undefined, error: undefined },
    { typed: '   ', port: undefined, error: undefined },
    { typed: '0', port: undefined, error: 'proxy_port_invalid' },
    { typed: '70000', port: undefined, error: 'proxy_port_invalid' },
    { typed: '65536', port: undefined, error: 'proxy_port_invalid' },
    { typed: '1.5', port: undefined, error: 'proxy_port_invalid' },
  ])('"$typed" gives port $port and error $error', ({ typed, port, error }) => {
    expect(parse_port_text(typed)).toBe(port);
    expect(port_field_error(typed)).toBe(error);
  });

  it('keeps only the digits of what is typed', () => {
    expect(port_digits('80a81')).toBe('8081');
    expect(port_digits(' 7-8.9 ')).toBe('789');
    expect(port_digits('abc')).toBe('');
  });
});

describe('LAN address', () => {
  it.each([
    ['', true],
    ['  ', true],
    ['127.0.0.1', true],
    ['127.1.2.3', true],
    ['::1', true],
    ['localhost', true],
    ['192.168.1.20', false],
    ['10.0.0.5', false],
  ])('"%s" unusable: %s', (address, unusable) => {
    expect(lan_address_unusable(address)).toBe(unusable);
  });
});

describe('proxy save work', () => {
  function recorder(failAt?: string) {
    const log: string[] = [];
    const step = (name: string) => async () => {
      if (name === failAt) throw new Error(`${name} failed`);
      log.push(name);
    };
    return {
      log,
      deps: {
        stop: step('stop'),
        write_mode: async (m: string) => step(`mode ${m}`)(),
        write_port: async (p: number) => step(`port ${p}`)(),
        port_changed: (p: number) => log.push(`event ${p}`),
      },
    };
  }
  const both: ProxyChange = { mode: 'manual', port: 7000, modeChanged: true, portChanged: true };

  it.each([
    { running: true, change: both, want: ['stop', 'mode manual', 'port 7000', 'event 7000'] },
    { running: false, change: both, want: ['mode manual', 'port 7000', 'event 7000'] },
    { running: true, change: { ...both, portChanged: false }, want: ['stop', 'mode manual'] },
    { running: false, change: { ...both, modeChanged: false }, want: ['port 7000', 'event 7000'] },
  ])('running $running: $want', async ({ running, change, want }) => {
    const r = recorder();
    await proxy_save_work(change, running, r.deps);
    expect(r.log).toEqual(want);
  });

  it('stops at the failing step: a refused port is neither announced nor followed by anything', async () => {
    const r = recorder('port 7000');
    await expect(proxy_save_work(both, true, r.deps)).rejects.toThrow('port 7000 failed');
    expect(r.log).toEqual(['stop', 'mode manual']);
  });
});

describe('about facts', () => {
  it.each([
    ['sing-box version 1.12.12\n\nEnvironment: go1.23', '1.12.12'],
    ['sing-box version 1.12.0', '1.12.0'],
    ['sing-box  version  1.11.4\r\nTags: x', '1.11.4'],
    ['sing-box version', ''],
    ['', ''],
  ])('kernel version of %j is %j', (output, want) => {
    expect(kernel_version_of(output)).toBe(want);
  });

  it.each([
    ['windows', 'x86_64', 'Windows x86_64'],
    ['linux', 'aarch64', 'Linux aarch64'],
    ['macos', 'aarch64', 'macOS aarch64'],
    ['freebsd', 'x86_64', 'freebsd x86_64'],
  ])('%s %s is written %s', (type, arch, want) => {
    expect(os_display(type, arch)).toBe(want);
  });
});

describe('request agent', () => {
  const SFA = 'SFA/1.12.9 (Build 1; sing-box 1.12.12; language zh_CN)';
  it.each([
    { stored: undefined, key: 'default', custom: '' },
    { stored: 'default', key: 'default', custom: '' },
    { stored: ' default ', key: 'default', custom: '' },
    { stored: '', key: 'default', custom: '' },
    { stored: SFA, key: 'sfa_1_12', custom: '' },
    { stored: `${SFA} `, key: 'custom', custom: `${SFA} ` },
    { stored: 'curl/8.0', key: 'custom', custom: 'curl/8.0' },
  ])('stored $stored opens on $key', ({ stored, key, custom }) => {
    expect(user_agent_choice(stored)).toEqual({ key, custom });
  });

  it('stores the option value, or the custom text unchanged', () => {
    expect(user_agent_value('default', 'ignored')).toBe('default');
    expect(user_agent_value('sfa_1_12', '')).toBe(SFA);
    expect(user_agent_value('custom', '  my agent  ')).toBe('  my agent  ');
  });

  it.each([
    ['my agent', undefined],
    ['  my agent  ', undefined],
    ['', 'ua_cannot_empty'],
    ['   ', 'ua_cannot_empty'],
    ['agent\r\nX-Injected: 1', 'ua_invalid'],
    ['agent\n', 'ua_invalid'],
    ['agent\tname', 'ua_invalid'],
    ['agent\u007f', 'ua_invalid'],
  ])('custom %j: %s', (text, problem) => {
    expect(user_agent_problem(text)).toBe(problem);
  });
});

describe('direct DNS text', () => {
  it.each([
    ['223.5.5.5', undefined],
    ['  8.8.8.8  ', undefined],
    ['2001:4860:4860::8888', undefined],
    ['udp://1.1.1.1', undefined],
    ['tcp://1.1.1.1:53', undefined],
    ['tls://dns.google', undefined],
    ['quic://dns.adguard.com:853', undefined],
    ['https://1.1.1.1/dns-query', undefined],
    ['h3://dns.google/dns-query', undefined],
    ['tls://[2001:4860:4860::8888]:853', undefined],
    ['', 'dns_cannot_empty'],
    ['  ', 'dns_cannot_empty'],
    ['8.8.8', 'dns_invalid'],
    ['256.1.1.1', 'dns_invalid'],
    ['dns.google', undefined],
    ['198.51.100.1:5353', undefined],
    ['dhcp://auto', 'dns_invalid'],
    ['https://1.1.1.1/dns-query?x=1', 'dns_invalid'],
    ['tls://user@1.1.1.1', 'dns_invalid'],
    ['ftp://1.1.1.1', 'dns_invalid'],
    ['tls://1.1.1.1/path', 'dns_invalid'],
    ['tcp://1.1.1.1:70000', 'dns_invalid'],
    ['udp://bad host', 'dns_invalid'],
    ['1.1.1.1; rm -rf', 'dns_invalid'],
  ])('%j: %s', (text, problem) => {
    expect(direct_dns_problem(text)).toBe(problem);
  });
});
