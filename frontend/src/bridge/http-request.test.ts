import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakePage } from '../test-support/page';
import { FakeHttpStreams } from '../test-support/http-streams';
import { http_request, RequestCancelled, type HttpResponse } from './http-request';

const CONFIG = { method: 'GET' as const, url: 'http://127.0.0.1:40200/s', headers: [], data: null };

function streamingPage() {
  const page = fakePage();
  const http = new FakeHttpStreams().install(page.host);
  return { ...page, http };
}

afterEach(() => vi.useRealTimers());

describe('http_request ends the host request with whatever ends it first', () => {
  it.each([
    {
      name: 'the reader returns with the body unread',
      read: (r: HttpResponse): Promise<unknown> => Promise.resolve(r.status),
      end: () => undefined,
      outcome: { value: 200 },
    },
    {
      name: 'the reader throws',
      read: (): Promise<unknown> => Promise.reject(new Error('too large')),
      end: () => undefined,
      outcome: { error: 'too large' },
    },
    {
      name: 'the time limit runs out while a chunk is awaited',
      read: (r: HttpResponse): Promise<unknown> => r.chunk(),
      end: () => vi.advanceTimersByTime(1_000),
      outcome: { error: 'request timed out after 1000 ms' },
    },
    {
      name: 'the signal aborts while a chunk is awaited',
      read: (r: HttpResponse): Promise<unknown> => r.chunk(),
      end: (abort: AbortController) => abort.abort(),
      outcome: { error: 'request cancelled' },
    },
  ])('$name', async ({ read, end, outcome }) => {
    vi.useFakeTimers();
    const { host, http } = streamingPage();
    const abort = new AbortController();
    const done = http_request(CONFIG, { timeoutMs: 1_000, signal: abort.signal }, read).then(
      (value) => ({ value }),
      (err: Error) => ({ error: err.message }),
    );
    await vi.waitFor(() => expect(host.callsOf('plugin:http|fetch_send')).toHaveLength(1));
    end(abort);
    expect(await done).toEqual(outcome);
    expect(host.callsOf('plugin:http|fetch_cancel').map((c) => c.args.rid)).toEqual([1]);
    expect(http.streams[0]?.closed).toBe(true);
  });

  it('a body read to its end, or a host call that failed, is not cancelled again', async () => {
    const { host, http } = streamingPage();
    const reading = http_request(CONFIG, {}, async (r) => {
      const parts: number[] = [];
      for (;;) {
        const part = await r.chunk();
        parts.push(part.bytes.length);
        if (part.done) return parts;
      }
    });
    await vi.waitFor(() => expect(host.callsOf('plugin:http|fetch_read_body')).toHaveLength(1));
    http.push('/s', 'abc');
    http.end('/s');
    expect((await reading).reduce((a, b) => a + b, 0)).toBe(3);

    http.refuse = 'connection refused';
    await expect(http_request(CONFIG, {}, (r) => r.text())).rejects.toBe('connection refused');
    expect(host.callsOf('plugin:http|fetch_cancel')).toHaveLength(0);
  });

  it('a signal aborted before the start sends nothing', async () => {
    const { host } = streamingPage();
    const abort = new AbortController();
    abort.abort();
    await expect(http_request(CONFIG, { signal: abort.signal }, (r) => r.text())).rejects.toBeInstanceOf(RequestCancelled);
    expect(host.calls.filter((c) => c.cmd.startsWith('plugin:http|'))).toEqual([]);
  });
});
