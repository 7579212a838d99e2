/**
 * One request through the host's HTTP operations (`plugin:http|fetch`, `fetch_send`,
 * `fetch_read_body`, `fetch_cancel`): the only place in the page that drives them.
 *
 * The request lives from `fetch` to the end of the reader the caller hands in. Whatever ends it
 * first, the host's request is ended with it: the reader returns with the body unread (an error
 * status, say), the reader throws, the page's time limit runs out, or the caller's signal aborts.
 * A failed host call has already ended the request in the host and is not cancelled again.
 */

import type { HttpClientConfig } from './commands';
import { invoke, read_body_chunk } from './index';

/** Bytes of a base64 text, as the host hands out chunks of a body. */
export function bytes_of_base64(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) out[i] = raw.charCodeAt(i);
  return out;
}

export interface HttpResponse {
  status: number;
  statusText: string;
  /** A 2xx status. */
  ok: boolean;
  /** The whole body, decoded as UTF-8 text by the host. */
  text(): Promise<string>;
  /** The bytes received since the last read, waiting for the next ones when there are none yet. */
  chunk(): Promise<{ bytes: Uint8Array; done: boolean }>;
  /** As `chunk`, the bytes left in the host's base64 form (`bytes_of_base64` decodes them). */
  rawChunk(): Promise<{ data: string; done: boolean }>;
}

export interface HttpRequestOptions {
  /** The page's limit for the whole request, reader included; the request is then cancelled. */
  timeoutMs?: number;
  /** The error a request that ran out of time fails with. */
  timeoutError?: () => Error;
  /** Aborting cancels the request; it then fails with `RequestCancelled`. */
  signal?: AbortSignal;
}

export class RequestCancelled extends Error {
  constructor() {
    super('request cancelled');
    this.name = 'RequestCancelled';
  }
}

/** Runs one request and hands its response to `read`; answers what `read` answers. */
export async function http_request<T>(
  config: HttpClientConfig,
  options: HttpRequestOptions,
  read: (response: HttpResponse) => Promise<T>,
): Promise<T> {
  const { signal, timeoutMs } = options;
  if (signal?.aborted) throw new RequestCancelled();

  let rid: number | undefined;
  // The host no longer holds the request: its body was read whole, it failed, or it was cancelled.
  let over = false;
  let stopped: Error | undefined;
  let stop: (err: Error) => void = () => undefined;
  const stopping = new Promise<never>((_, reject) => {
    stop = reject;
  });
  const cancel = () => {
    if (over || rid === undefined) return;
    over = true;
    invoke('plugin:http|fetch_cancel', { rid }).catch(() => undefined);
  };
  const end = (err: Error) => {
    if (stopped !== undefined) return;
    stopped = err;
    cancel();
    stop(err);
  };
  const host = async <R>(call: Promise<R>): Promise<R> => {
    try {
      return await call;
    } catch (err) {
      over = true;
      throw err;
    }
  };

  const onAbort = () => end(new RequestCancelled());
  signal?.addEventListener('abort', onAbort, { once: true });
  const timer =
    timeoutMs === undefined
      ? undefined
      : setTimeout(() => end(options.timeoutError?.() ?? new Error(`request timed out after ${timeoutMs} ms`)), timeoutMs);

  const run = (async (): Promise<T> => {
    const id = await host(invoke('plugin:http|fetch', { clientConfig: config }));
    rid = id;
    if (stopped !== undefined) {
      // Prepared after the request was ended: never sent.
      cancel();
      throw stopped;
    }
    const head = await host(invoke('plugin:http|fetch_send', { rid: id }));
    rid = head.rid;
    const response: HttpResponse = {
      status: head.status,
      statusText: head.statusText,
      ok: head.status >= 200 && head.status <= 299,
      text: async () => {
        const body = await host(invoke('plugin:http|fetch_read_body', { rid: head.rid }));
        over = true;
        return body;
      },
      rawChunk: async () => {
        const part = await host(read_body_chunk(head.rid));
        if (part.done) over = true;
        return part;
      },
      chunk: async () => {
        const part = await response.rawChunk();
        return { bytes: bytes_of_base64(part.data), done: part.done };
      },
    };
    return await read(response);
  })();
  // Whichever of the two settles second is not looked at.
  run.catch(() => undefined);
  try {
    return await Promise.race([run, stopping]);
  } finally {
    if (timer !== undefined) clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
    // A body left unread (or a reader that failed) is dropped in the host at once.
    cancel();
  }
}
