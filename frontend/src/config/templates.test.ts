import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../bridge/fake-host';
import { fakePage } from '../test-support/page';
import { parse_singbox_version, template_version_for } from './sing-box-version';
import { builtin_template_text } from './snapshots';
import {
  default_template_url,
  load_template,
  prime_all_template_caches,
  prime_template_cache,
  PRIMING_INTERVAL_MS,
  purge_legacy_template_caches,
  REMOTE_FETCH_TIMEOUT_MS,
  start_template_upkeep,
  TEMPLATE_BASE_URL,
  template_cache_key,
  template_path_key,
  TEMPLATE_MODES,
  with_cache_buster,
} from './templates';

type Answer = { status: number; statusText?: string; body?: string } | 'offline' | 'hang';

/** The host's HTTP operations answering by the file name at the end of the URL path. */
function templateServer(host: FakeHost, answers: Record<string, Answer>) {
  const requested: string[] = [];
  const pending = new Map<number, string>();
  let next = 1;
  host
    .handle('plugin:http|fetch', ({ clientConfig }) => {
      requested.push(clientConfig.url);
      pending.set(next, clientConfig.url);
      return next++;
    })
    .handle('plugin:http|fetch_send', ({ rid }) => {
      const url = new URL(pending.get(rid) ?? '');
      const answer = answers[url.pathname.split('/').pop() ?? ''] ?? { status: 404, statusText: 'Not Found' };
      if (answer === 'offline') throw 'error sending request: dns error';
      if (answer === 'hang') return new Promise<never>(() => undefined);
      const bodyRid = next++;
      pending.set(bodyRid, answer.body ?? '');
      return { status: answer.status, statusText: answer.statusText ?? 'OK', url: url.href, headers: [], rid: bodyRid };
    })
    .handle('plugin:http|fetch_read_body', ({ rid }) => pending.get(rid) ?? '')
    .handle('plugin:http|fetch_cancel', () => null);
  return { requested };
}

function quiet() {
  return {
    warn: vi.spyOn(console, 'warn').mockImplementation(() => undefined),
    info: vi.spyOn(console, 'info').mockImplementation(() => undefined),
  };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('sing-box version mapping', () => {
  it.each([
    ['v1.14.1', '1.14'],
    ['1.14.0-rc.2', '1.14'],
    ['1.13.8', '1.13.8'],
    ['v1.13.10', '1.13.8'],
    ['1.13.9-beta.1', '1.13.8'],
    ['1.13.7', '1.13'],
    ['1.12.0', '1.12'],
  ])('%s maps to %s', (version, expected) => {
    expect(template_version_for(version)).toBe(expected);
  });

  it.each([
    ['1.15.0', 'unsupported sing-box version 1.15.0 — add a template mapping in src/utils/sing-box-version'],
    ['1.14', 'invalid sing-box version "1.14"'],
    ['1.14.1-', 'invalid sing-box version "1.14.1-"'],
    ['vv1.14.1', 'invalid sing-box version "vv1.14.1"'],
  ])('%s fails', (version, message) => {
    expect(() => template_version_for(version)).toThrow(message);
  });

  it('keeps the prerelease', () => {
    expect(parse_singbox_version('v1.13.9-beta.1')).toEqual({ major: 1, minor: 13, patch: 9, prerelease: 'beta.1' });
  });
});

describe('template keys and paths', () => {
  it('builds the store keys of the current template version', () => {
    expect(template_cache_key('mixed')).toBe('key-sing-box-1.14-mixed-template-config-cache-v2');
    expect(template_path_key('tun-global')).toBe('key-sing-box-1.14-tun-global-template-path');
  });

  it.each([
    [undefined, 'dev'],
    ['beta', 'beta'],
    ['stable', 'stable'],
    ['nightly', 'dev'],
  ])('stage %s gives the branch %s', async (stage, branch) => {
    fakePage(stage === undefined ? {} : { stage_version_key: stage });
    expect(await default_template_url('tun')).toBe(
      `${TEMPLATE_BASE_URL}/raw/refs/heads/${branch}/conf/1.14/zh-cn/tun-rules.jsonc`,
    );
  });
});

describe('load_template', () => {
  it('seeds an empty cache with the snapshot and gives a fresh copy on each call', async () => {
    const { store } = fakePage();
    const { info } = quiet();
    const first = await load_template('tun');
    expect(store.savedContents()?.[template_cache_key('tun')]).toBe(builtin_template_text('tun'));
    expect(info).toHaveBeenCalledWith('[template] cache empty for mode=tun, seeded built-in snapshot');
    (first.log as Record<string, unknown>).level = 'changed';
    const second = await load_template('tun');
    expect((second.log as Record<string, unknown>).level).toBe('debug');
  });

  it('reads a cached template without touching the store or the network', async () => {
    const cached = '{"log":{"level":"warn"},"outbounds":[]}';
    const { host } = fakePage({ [template_cache_key('mixed')]: cached });
    expect(await load_template('mixed')).toEqual({ log: { level: 'warn' }, outbounds: [] });
    expect(host.calls.map((c) => c.cmd)).not.toContain('plugin:store|set');
    expect(host.calls.some((c) => c.cmd.startsWith('plugin:http|'))).toBe(false);
  });

  it('fails on a cached text that is not JSON', async () => {
    fakePage({ [template_cache_key('mixed')]: '{"log":' });
    await expect(load_template('mixed')).rejects.toThrow(SyntaxError);
  });
});

describe('priming', () => {
  it('a fresh installation without network stores the four snapshots', async () => {
    const { host, store } = fakePage();
    templateServer(host, {
      'mixed-rules.jsonc': 'offline',
      'tun-rules.jsonc': 'offline',
      'mixed-global.jsonc': 'offline',
      'tun-global.jsonc': 'offline',
    });
    const { warn } = quiet();
    expect(await prime_all_template_caches()).toBe('ok');
    for (const mode of TEMPLATE_MODES) {
      expect(store.savedContents()?.[template_cache_key(mode)]).toBe(builtin_template_text(mode));
      expect(warn).toHaveBeenCalledWith(`[prime] remote fetch threw for ${mode}:`, 'error sending request: dns error');
    }
  });

  it('caches a JSONC template as compact JSON, with a cache-busting query', async () => {
    const { host, store } = fakePage({ [template_cache_key('tun')]: builtin_template_text('tun') });
    const server = templateServer(host, {
      'tun-rules.jsonc': {
        status: 200,
        body: '// remote\n{\n  "log": { "level": "info", }, /* note */\n  "outbounds": [1, 2,],\n}\n',
      },
    });
    quiet();
    vi.spyOn(Date, 'now').mockReturnValue(1700000000000);
    await prime_template_cache('tun');
    expect(store.savedContents()?.[template_cache_key('tun')]).toBe('{"log":{"level":"info"},"outbounds":[1,2]}');
    expect(server.requested).toEqual([
      `${TEMPLATE_BASE_URL}/raw/refs/heads/dev/conf/1.14/zh-cn/tun-rules.jsonc?_=1700000000000`,
    ]);
  });

  it.each([
    { url: 'https://t.test/a.jsonc', busted: 'https://t.test/a.jsonc?_=7' },
    { url: 'https://t.test/a.jsonc?token=x', busted: 'https://t.test/a.jsonc?token=x&_=7' },
    { url: 'https://t.test/a.jsonc?', busted: 'https://t.test/a.jsonc?_=7' },
    { url: 'https://t.test/a.jsonc?a=1&', busted: 'https://t.test/a.jsonc?a=1&_=7' },
    { url: 'https://t.test/a.jsonc?a=1#top', busted: 'https://t.test/a.jsonc?a=1&_=7#top' },
  ])('asks $url as $busted', ({ url, busted }) => {
    expect(with_cache_buster(url, 7)).toBe(busted);
  });

  it('adds the cache-busting value to a stored template path that has a query of its own', async () => {
    const { host } = fakePage({ [template_path_key('mixed')]: 'https://mirror.test/conf/mixed-rules.jsonc?ref=main' });
    const server = templateServer(host, { 'mixed-rules.jsonc': { status: 200, body: '{"log":{}}' } });
    quiet();
    vi.spyOn(Date, 'now').mockReturnValue(1700000000000);
    await prime_template_cache('mixed');
    expect(server.requested).toEqual(['https://mirror.test/conf/mixed-rules.jsonc?ref=main&_=1700000000000']);
  });

  it.each<{ name: string; answer: Answer; warning: string }>([
    {
      name: 'a 404',
      answer: { status: 404, statusText: 'Not Found', body: '{"log":{}}' },
      warning: '[prime] remote fetch failed for mixed: 404 Not Found',
    },
    {
      name: 'a body cut off in the middle',
      answer: { status: 200, body: '{"log":{"level":"info"},"outbounds":[{"tag":"dir' },
      warning: '[prime] remote template parse failed for mixed',
    },
    { name: 'a body that is a bare text', answer: { status: 200, body: '"hello"' }, warning: '[prime] remote template parse failed for mixed' },
  ])('replaces the cache with the snapshot after $name', async ({ answer, warning }) => {
    const { host, store } = fakePage({ [template_cache_key('mixed')]: '{"old":true}' });
    templateServer(host, { 'mixed-rules.jsonc': answer });
    const { warn, info } = quiet();
    await prime_template_cache('mixed');
    expect(store.savedContents()?.[template_cache_key('mixed')]).toBe(builtin_template_text('mixed'));
    expect(warn).toHaveBeenCalledWith(warning);
    expect(info).toHaveBeenCalledWith('[prime] using build-time snapshot for mode=mixed');
  });

  it('gives up on a request that never answers after the time limit and cancels it', async () => {
    vi.useFakeTimers();
    const { host, store } = fakePage();
    templateServer(host, { 'mixed-global.jsonc': 'hang' });
    const { warn } = quiet();
    const done = prime_template_cache('mixed-global');
    await vi.advanceTimersByTimeAsync(REMOTE_FETCH_TIMEOUT_MS);
    await done;
    expect(store.savedContents()?.[template_cache_key('mixed-global')]).toBe(builtin_template_text('mixed-global'));
    expect(host.callsOf('plugin:http|fetch_cancel')).toHaveLength(1);
    expect(warn.mock.calls[0]?.[0]).toBe('[prime] remote fetch threw for mixed-global:');
  });

  it.each([
    { path: 'http://plain.tavrix.example/tun.jsonc', kept: false },
    { path: 'local file', kept: true },
    { path: 'local file: my-tun.jsonc', kept: true },
  ])('with the path "$path" fetches nothing; kept: $kept', async ({ path, kept }) => {
    const local = '{"from":"local"}';
    const { host, store } = fakePage({ [template_path_key('tun')]: path, [template_cache_key('tun')]: local });
    const server = templateServer(host, {});
    quiet();
    await prime_template_cache('tun');
    expect(server.requested).toEqual([]);
    expect(store.contents()[template_cache_key('tun')]).toBe(kept ? local : builtin_template_text('tun'));
  });
});

describe('purge of legacy caches', () => {
  it('drops caches of other versions and stale overrides with the cache they filled', async () => {
    const settings = {
      'key-sing-box-1.13-mixed-template-config-cache-v2': '{}',
      'key-sing-box-1.14-mixed-template-config-cache-v1': '{}',
      [template_cache_key('mixed')]: '{"keep":1}',
      'key-sing-box-1.13-tun-template-path': 'https://old.example/raw/refs/heads/dev/conf/1.13/zh-cn/tun-rules.jsonc',
      [template_cache_key('tun')]: '{"poisoned":1}',
      'key-sing-box-1.13-mixed-global-template-path': 'https://old.example/conf/1.13.8/zh-cn/mixed-global.jsonc',
      [template_cache_key('mixed-global')]: '{"keep":2}',
      [template_path_key('tun-global')]: 'local file',
      language: 'en',
    };
    const { store } = fakePage(settings);
    quiet();
    await purge_legacy_template_caches();
    expect(Object.keys(store.savedContents() ?? {}).sort()).toEqual(
      [
        template_cache_key('mixed'),
        'key-sing-box-1.13-mixed-global-template-path',
        template_cache_key('mixed-global'),
        template_path_key('tun-global'),
        'language',
      ].sort(),
    );
  });

  it('stops quietly when the keys cannot be listed', async () => {
    const { host } = fakePage();
    host.handle('plugin:store|keys', () => {
      throw 'store closed';
    });
    const { warn } = quiet();
    await purge_legacy_template_caches();
    expect(warn).toHaveBeenCalledWith('[migrate] store.keys() failed:', 'store closed');
  });
});

describe('template upkeep of the main window', () => {
  it('purges once, primes at start, and primes again on focus or reconnection only after 30 minutes', async () => {
    const { host } = fakePage({ 'key-sing-box-1.13-mixed-template-config-cache-v2': '{}' });
    const server = templateServer(host, {});
    quiet();
    let clock = 1_000_000;
    const stop = start_template_upkeep(() => clock);
    await vi.waitFor(() => expect(server.requested).toHaveLength(4));
    await vi.waitFor(() => expect(host.callsOf('plugin:store|set')).toHaveLength(4));

    clock += PRIMING_INTERVAL_MS - 1;
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('online'));
    // Focus events count at most once per 5 s.
    clock += 1;
    window.dispatchEvent(new Event('focus'));
    clock += 5000;
    window.dispatchEvent(new Event('focus'));
    await vi.waitFor(() => expect(server.requested).toHaveLength(8));
    window.dispatchEvent(new Event('online'));
    stop();
    clock += PRIMING_INTERVAL_MS;
    window.dispatchEvent(new Event('focus'));
    await vi.waitFor(() => expect(host.callsOf('plugin:store|set')).toHaveLength(8));
    expect(server.requested).toHaveLength(8);
    expect(host.callsOf('plugin:store|keys')).toHaveLength(1);
    expect(host.callsOf('plugin:store|delete').map((c) => c.args.key)).toEqual(['key-sing-box-1.13-mixed-template-config-cache-v2']);
  });
});
