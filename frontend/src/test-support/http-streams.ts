import type { FakeHost } from '../bridge/fake-host';

interface Stream {
  url: string;
  headers: [string, string][];
  queue: Uint8Array[];
  ended: boolean;
  closed: boolean;
  waiting?: { resolve: (v: unknown) => void; reject: (e: unknown) => void };
}

function base64(bytes: Uint8Array): string {
  let raw = '';
  for (const b of bytes) raw += String.fromCharCode(b);
  return btoa(raw);
}

/**
 * The host's HTTP operations for streamed bodies, in memory: every request is answered with
 * `status` at once and its body is what the test pushes, read chunk by chunk as the shell hands
 * it out (chunks pushed before a read come together).
 */
export class FakeHttpStreams {
  readonly streams: Stream[] = [];
  status = 200;
  /** When set, sending a request fails with this error. */
  refuse: string | undefined;

  install(host: FakeHost): this {
    host
      .handle('plugin:http|fetch', ({ clientConfig }) => {
        this.streams.push({ url: clientConfig.url, headers: clientConfig.headers, queue: [], ended: false, closed: false });
        return this.streams.length;
      })
      .handle('plugin:http|fetch_send', ({ rid }) => {
        if (this.refuse !== undefined) throw this.refuse;
        const s = this.streams[rid - 1] as Stream;
        return { status: this.status, statusText: this.status === 200 ? 'OK' : 'Unauthorized', url: s.url, headers: [], rid };
      })
      .handle('plugin:http|fetch_cancel', ({ rid }) => {
        const s = this.streams[rid - 1] as Stream;
        s.closed = true;
        s.waiting?.reject('request cancelled');
        s.waiting = undefined;
        return null;
      })
      .handle('plugin:http|fetch_read_body', (args: Record<string, unknown>) => {
        const s = this.streams[(args.rid as number) - 1] as Stream;
        if (s.closed) throw `invalid resource id ${String(args.rid)}`;
        return new Promise<unknown>((resolve, reject) => {
          s.waiting = { resolve, reject };
          this.flush(s);
        });
      });
    return this;
  }

  /** Streams opened for the path so far. */
  opened(path: string): Stream[] {
    return this.streams.filter((s) => new URL(s.url).pathname === path);
  }

  /** Sends bytes (or text) to every open stream of the path. */
  push(path: string, ...chunks: (Uint8Array | string)[]): void {
    for (const s of this.opened(path)) {
      if (s.closed || s.ended) continue;
      for (const c of chunks) s.queue.push(typeof c === 'string' ? new TextEncoder().encode(c) : c);
      this.flush(s);
    }
  }

  /** Ends every open stream of the path. */
  end(path: string): void {
    for (const s of this.opened(path)) {
      s.ended = true;
      this.flush(s);
    }
  }

  private flush(s: Stream): void {
    if (!s.waiting || (s.queue.length === 0 && !s.ended)) return;
    const size = s.queue.reduce((n, c) => n + c.length, 0);
    const all = new Uint8Array(size);
    let at = 0;
    for (const c of s.queue) {
      all.set(c, at);
      at += c.length;
    }
    s.queue = [];
    const { resolve } = s.waiting;
    s.waiting = undefined;
    if (s.ended) s.closed = true;
    resolve({ data: base64(all), done: s.ended });
  }
}
