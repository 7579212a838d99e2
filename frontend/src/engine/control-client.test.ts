import { afterEach, describe, expect, it, vi } from 'vitest';
import { ENGINE_CONTROL_ORIGINS, ENGINE_CONTROL_PORT } from '../../page-policy';
import { fakePage } from '../test-support/page';
import { FakeHttpStreams } from '../test-support/http-streams';
import {
  collect_node_protocols,
  CONTROL_PORT,
  CONTROL_REQUEST_TIMEOUT_MS,
  control_request,
  DELAY_TEST_URL,
  format_rate,
  LineDecoder,
  log_stream,
  node_delay,
  read_exit_gateway_view,
  STREAM_TIME_LIMIT_MS,
  traffic_stream,
  type ControlLogEntry,
  type TrafficSample,
} from './control-client';

const SECRET = '0123456789abcdef01234567';
const enc = new TextEncoder();

/** Splits bytes at the given offsets. */
function cut(bytes: Uint8Array, at: number[]): Uint8Array[] {
  const out: Uint8Array[] = [];
  let from = 0;
  for (const to of [...at, bytes.length]) {
    out.push(bytes.slice(from, to));
    from = to;
  }
  return out;
}

/** A page whose host streams the pushed chunks as HTTP bodies. */
function streamingPage() {
  const page = fakePage({ clash_api_secret_key: SECRET });
  const http = new FakeHttpStreams().install(page.host);
  return { ...page, http };
}

describe('the page policy', () => {
  it('lets the page reach the control interface at the addresses the streams use', () => {
    expect(ENGINE_CONTROL_PORT).toBe(CONTROL_PORT);
    expect(ENGINE_CONTROL_ORIGINS).toEqual([`http://127.0.0.1:${CONTROL_PORT}`, `http://localhost:${CONTROL_PORT}`]);
  });
});

describe('format_rate', () => {
  it.each([
    [0, '0.0 B/s'],
    [1023, '1023.0 B/s'],
    [1536, '1.5 KB/s'],
    [5 * 1024 * 1024, '5.0 MB/s'],
    [3 * 1024 ** 4, '3072.0 GB/s'],
  ])('%d bytes/s reads %s', (n, text) => expect(format_rate(n)).toBe(text));
});

describe('node badges', () => {
  it('lower-cases types, skips group and badgeless types whatever their case and blanks', () => {
    const meta = {
      proxies: {
        a: { type: ' VMess ' },
        b: { type: 'Selector' },
        c: { type: '  DIRECT' },
        d: { type: 7 },
        e: { type: 'Hysteria2' },
      },
    };
    expect(collect_node_protocols(['e', 'a', 'b', 'c', 'd', 'missing'], meta)).toEqual({ e: 'hysteria2', a: 'vmess' });
    expect(collect_node_protocols(['a'], { proxies: null })).toEqual({});
  });
});

describe('line decoder', () => {
  const text = '{"type":"info","payload":"连接 上游 ok"}\n{"type":"warn","payload":"二"}\n';
  const bytes = enc.encode(text);
  // One byte before the end of the three-byte character.
  const inChinese = enc.encode('{"type":"info","payload":"连').length - 1;
  const inLine = 10;

  it.each([
    { name: 'one chunk', at: [] as number[] },
    { name: 'cut inside a line', at: [inLine] },
    { name: 'cut inside a Chinese character', at: [inChinese] },
    { name: 'one byte at a time', at: Array.from({ length: bytes.length - 1 }, (_, i) => i + 1) },
  ])('$name gives the same whole lines', ({ at }) => {
    const d = new LineDecoder();
    const lines = cut(bytes, at).flatMap((c) => d.push(c));
    lines.push(...d.end());
    expect(lines).toEqual(['{"type":"info","payload":"连接 上游 ok"}', '{"type":"warn","payload":"二"}']);
  });
});

describe('log stream', () => {
  it('keeps lines and characters cut between chunks whole, and drops only lines that are not JSON', async () => {
    const text = '{"type":"info","payload":"入站 连接"}\nnot json\n\n{"type":"error","payload":"dial tcp: 超时"}\n';
    const bytes = enc.encode(text);
    const firstChar = enc.encode('{"type":"info","payload":"入').length - 2;
    const { host, http } = streamingPage();
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const entries: ControlLogEntry[] = [];
    const done = log_stream((e) => entries.push(...e), { port: 40123, now: () => new Date(2026, 0, 1, 7, 5, 9) });
    await vi.waitFor(() => expect(host.callsOf('plugin:http|fetch_read_body')).toHaveLength(1));
    // Each piece is handed out by a read of its own.
    for (const piece of cut(bytes, [5, firstChar, bytes.length - 8])) {
      const reads = host.callsOf('plugin:http|fetch_read_body').length;
      http.push('/logs', piece);
      await vi.waitFor(() => expect(host.callsOf('plugin:http|fetch_read_body').length).toBe(reads + 1));
    }
    http.end('/logs');
    expect(await done).toBe(true);
    expect(host.callsOf('plugin:http|fetch')[0]?.args).toEqual({
      clientConfig: {
        method: 'GET',
        url: 'http://127.0.0.1:40123/logs',
        headers: [['Authorization', `Bearer ${SECRET}`]],
        data: null,
        proxy: { all: { url: 'http://127.0.0.1:1', noProxy: '127.0.0.1, ::1, localhost' } },
        // The host's 30 s default would cut a stream off.
        timeout: STREAM_TIME_LIMIT_MS,
      },
    });
    expect(host.callsOf('plugin:http|fetch_read_body').every((c) => c.args.chunked === true)).toBe(true);
    expect(entries).toEqual([
      { type: 'info', payload: '入站 连接', message: '[info] 入站 连接', timestamp: '07:05:09' },
      { type: 'error', payload: 'dial tcp: 超时', message: '[error] dial tcp: 超时', timestamp: '07:05:09' },
    ]);
    expect(err).toHaveBeenCalledTimes(1);
    expect(err.mock.calls[0]?.[0]).toBe('Failed to parse log:');
  });

  it('a consumer going away cancels the request quietly', async () => {
    const { host, http } = streamingPage();
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const stop = new AbortController();
    const entries: ControlLogEntry[] = [];
    const done = log_stream((e) => entries.push(...e), { signal: stop.signal });
    await vi.waitFor(() => expect(http.opened('/logs')).toHaveLength(1));
    http.push('/logs', '{"type":"info","payload":"a"}\n');
    await vi.waitFor(() => expect(entries).toHaveLength(1));
    stop.abort();
    await done;
    expect(host.callsOf('plugin:http|fetch_cancel')).toHaveLength(1);
    expect(http.opened('/logs')[0]?.closed).toBe(true);
    expect(err).not.toHaveBeenCalled();
  });

  it.each([
    { what: 'a refused connection', refuse: 'error sending request: Connection refused', status: 200, logged: 'error sending request: Connection refused' },
    { what: 'a refused secret', refuse: undefined, status: 401, logged: new Error('HTTP 401 Unauthorized') },
  ])('$what is logged as an open failure and reported as not open', async ({ refuse, status, logged }) => {
    const { http } = streamingPage();
    http.refuse = refuse;
    http.status = status;
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const entries: ControlLogEntry[] = [];
    expect(await log_stream((e) => entries.push(...e))).toBe(false);
    expect(err).toHaveBeenCalledWith('Fetch failed:', logged);
    expect(entries).toEqual([]);
  });
});

describe('traffic stream', () => {
  it('reads every sample, also two in one chunk or one cut in two; a bad chunk keeps the previous', async () => {
    const { host, http } = streamingPage();
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const samples: TrafficSample[] = [];
    const done = traffic_stream((s) => samples.push(s), { port: 40124 });
    await vi.waitFor(() => expect(http.opened('/traffic')).toHaveLength(1));
    http.push('/traffic', '{"up":1,"down":2}\n{"up":3,"down":4}\n');
    await vi.waitFor(() => expect(samples).toHaveLength(2));
    http.push('/traffic', '{"up":5,"do');
    http.push('/traffic', 'wn":6}\nbroken\n');
    http.end('/traffic');
    await done;
    expect(host.callsOf('plugin:http|fetch')[0]?.args).toMatchObject({ clientConfig: { url: 'http://127.0.0.1:40124/traffic' } });
    expect(samples).toEqual([
      { upload: 1, download: 2 },
      { upload: 3, download: 4 },
      { upload: 5, download: 6 },
    ]);
    expect(err.mock.calls.map((c) => c[0])).toEqual(['Failed to parse network speed data:']);
  });

  it('passes over a chunk that repeats the last whole one; a bad chunk repeated is reported again', async () => {
    const { host, http } = streamingPage();
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const samples: TrafficSample[] = [];
    const done = traffic_stream((s) => samples.push(s), { port: 40124 });
    await vi.waitFor(() => expect(http.opened('/traffic')).toHaveLength(1));
    const reads = () => host.callsOf('plugin:http|fetch_read_body').length;
    // One chunk at a time: the next is pushed once the reader asks for it.
    for (const chunk of ['{"up":0,"down":0}\n', '{"up":0,"down":0}\n', '{"up":7,"down":0}\n', 'broken\n', 'broken\n', '{"up":7,"down":0}\n', '{"up":7,', '"down":0}\n', '"down":0}\n']) {
      const before = reads();
      http.push('/traffic', chunk);
      await vi.waitFor(() => expect(reads()).toBe(before + 1));
    }
    http.end('/traffic');
    await done;
    expect(samples).toEqual([
      { upload: 0, download: 0 },
      { upload: 7, download: 0 },
      { upload: 7, download: 0 },
      { upload: 7, download: 0 },
    ]);
    expect(err.mock.calls.map((c) => c[0])).toEqual(['Failed to parse network speed data:', 'Failed to parse network speed data:', 'Failed to parse network speed data:']);
  });
});

describe('short requests', () => {
  function controlHost(replies: Record<string, { status: number; body: string } | Error>) {
    const page = fakePage({ clash_api_secret_key: SECRET, show_node_protocol_key: true });
    const urls = new Map<number, string>();
    let next = 1;
    page.host
      .handle('plugin:http|fetch', ({ clientConfig }) => {
        urls.set(next, clientConfig.url);
        return next++;
      })
      .handle('plugin:http|fetch_send', ({ rid }) => {
        const url = urls.get(rid) ?? '';
        const reply = replies[new URL(url).pathname + new URL(url).search];
        if (reply === undefined) throw `no reply for ${url}`;
        if (reply instanceof Error) throw reply.message;
        return { status: reply.status, statusText: '', url, headers: [], rid };
      })
      .handle('plugin:http|fetch_read_body', ({ rid }) => {
        const url = new URL(urls.get(rid) ?? '');
        return (replies[url.pathname + url.search] as { body: string }).body;
      });
    return page;
  }

  describe('a control port that does not answer', () => {
    afterEach(() => vi.useRealTimers());

    it.each(['plugin:http|fetch_send', 'plugin:http|fetch_read_body'] as const)('hanging in %s: the request is cancelled after 10 s and fails', async (op) => {
      vi.useFakeTimers();
      const { host } = controlHost({
        '/version': { status: 200, body: '{}' },
        [`/proxies/a/delay?url=${encodeURIComponent(DELAY_TEST_URL)}&timeout=5000`]: { status: 200, body: '{"delay":5}' },
      });
      let pending = 0;
      host.handle(op, () => {
        pending += 1;
        return new Promise<never>(() => undefined);
      });
      host.handle('plugin:http|fetch_cancel', () => null);
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);

      const version = control_request('/version', {}, 40125).then(() => 'read', (err: unknown) => err);
      const delay = node_delay('a', 40125);
      await vi.advanceTimersByTimeAsync(CONTROL_REQUEST_TIMEOUT_MS - 1);
      expect(pending).toBe(2);
      expect(host.callsOf('plugin:http|fetch_cancel')).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(await version).toEqual(expect.objectContaining({ message: expect.stringMatching(/timed out after 10000 ms/) }));
      expect(await delay).toBe('-');
      expect(warn).toHaveBeenCalledWith('Failed to fetch proxy delay for a:', expect.anything());
      // Each of the two requests is cancelled in the host.
      expect(host.callsOf('plugin:http|fetch_cancel').map((c) => c.args.rid).sort()).toEqual([1, 2]);
    });

    it('a request that answers in time is not cancelled', async () => {
      vi.useFakeTimers();
      const { host } = controlHost({ '/version': { status: 200, body: '{}' } });
      host.handle('plugin:http|fetch_cancel', () => null);
      await expect(control_request('/version', {}, 40125)).resolves.toEqual({ status: 200, body: '{}' });
      await vi.advanceTimersByTimeAsync(CONTROL_REQUEST_TIMEOUT_MS * 2);
      expect(host.callsOf('plugin:http|fetch_cancel')).toEqual([]);
    });
  });

  it('sends the fixed headers and the loopback-only proxy, which callers cannot replace', async () => {
    const { host } = controlHost({ '/version': { status: 200, body: '{}' } });
    await control_request('/version', { headers: [['authorization', 'Bearer other'], ['X-Extra', '1']] }, 40125);
    expect(host.callsOf('plugin:http|fetch')[0]?.args).toEqual({
      clientConfig: {
        method: 'GET',
        url: 'http://127.0.0.1:40125/version',
        headers: [
          ['X-Extra', '1'],
          ['Accept', 'application/json'],
          ['Content-Type', 'application/json'],
          ['Authorization', `Bearer ${SECRET}`],
        ],
        data: null,
        proxy: { all: { url: 'http://127.0.0.1:1', noProxy: '127.0.0.1, ::1, localhost' } },
      },
    });
  });

  // The group is polled every second: each read is one call of the host, whatever it holds.
  it.each([
    {
      name: 'badges on',
      reply: { showProtocol: true, group: JSON.stringify({ all: ['n1', 'n2'], now: 'n2', type: 'Selector' }), proxies: '{"proxies":{"n1":{"type":"Trojan"}}}' },
      view: { all: ['n1', 'n2'], now: 'n2', nodeProtocols: { n1: 'trojan' }, showProtocol: true },
      warned: false,
    },
    {
      name: 'badges off',
      reply: { showProtocol: false, group: '{"all":["n1"],"now":"n1"}', proxies: null },
      view: { all: ['n1'], now: 'n1', nodeProtocols: {}, showProtocol: false },
      warned: false,
    },
    {
      name: 'an error reply and no metadata',
      reply: { showProtocol: true, group: '{"message":"Unauthorized"}', proxies: null },
      view: { all: [], now: '', nodeProtocols: {}, showProtocol: true },
      warned: true,
    },
    {
      name: 'metadata that is not JSON',
      reply: { showProtocol: true, group: '{"all":["n1"],"now":""}', proxies: '<html>' },
      view: { all: ['n1'], now: '', nodeProtocols: {}, showProtocol: true },
      warned: true,
    },
  ])('reads the group in one call: $name', async ({ reply, view, warned }) => {
    const { host } = fakePage({ clash_api_secret_key: SECRET });
    host.handle('read_node_group', () => reply);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await read_exit_gateway_view(true, 40125)).toEqual(view);
    expect(host.calls.map((c) => c.cmd)).toEqual(['read_node_group']);
    expect(host.calls[0]?.args).toEqual({ port: 40125 });
    expect(warn.mock.calls[0]?.[0]).toBe(warned ? 'Failed to fetch proxy protocol metadata:' : undefined);
  });

  it('a failed group read fails; a stopped engine is asked nothing', async () => {
    const { host } = fakePage();
    host.handle('read_node_group', () => {
      throw 'no control secret stored';
    });
    await expect(read_exit_gateway_view(true)).rejects.toBe('no control secret stored');
    host.handle('read_node_group', () => ({ showProtocol: false, group: 'oops', proxies: null }));
    await expect(read_exit_gateway_view(true)).rejects.toThrow();
    expect(await read_exit_gateway_view(false)).toEqual({ all: [], now: '', nodeProtocols: {}, showProtocol: false });
    expect(host.callsOf('read_node_group')).toHaveLength(2);
  });

  it.each([
    { name: 'a good reply', reply: { status: 200, body: '{"delay":87}' }, want: 87 },
    { name: 'an error status', reply: { status: 504, body: '{"message":"timeout"}' }, want: '-' },
    { name: 'a body that is not JSON', reply: { status: 200, body: 'oops' }, want: '-' },
  ])('node delay: $name', async ({ reply, want }) => {
    const tag = '香港 01/a';
    const path = `/proxies/${encodeURIComponent(tag)}/delay?url=${encodeURIComponent('https://www.google.com/generate_204')}&timeout=5000`;
    controlHost({ [new URL(`http://x${path}`).pathname + new URL(`http://x${path}`).search]: reply });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await node_delay(tag)).toBe(want);
    if (want === '-') expect(warn.mock.calls[0]?.[0]).toBe(`Failed to fetch proxy delay for ${tag}:`);
  });
});
