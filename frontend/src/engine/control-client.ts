/**
 * Client of the engine's control interface on the loopback address: short requests and the log and
 * traffic streams, all through the host's HTTP operations (streams read chunk by chunk).
 *
 * Stream bodies are decoded as streams: a line, or a multi-byte character, cut between two
 * chunks is put together again before it is parsed, so nothing the engine sends is lost.
 */

import { invoke } from '../bridge';
import type { HttpClientConfig } from '../bridge';
import { bytes_of_base64, http_request } from '../bridge/http-request';
import { control_secret } from '../utils/settings-store';

export { bytes_of_base64 } from '../bridge/http-request';

export const CONTROL_PORT = 9191;

/**
 * The port of the engine's control interface. Always 9191, except in the host-simulator build,
 * where the page address may name the port of the simulator's stand-in (`tavrixControlPort`) so
 * that browser tests run side by side.
 */
export function control_port(): number {
  if (__TAVRIX_HOSTSIM__ && typeof location !== 'undefined') {
    const given = Number(new URLSearchParams(location.search).get('tavrixControlPort'));
    if (Number.isInteger(given) && given > 0 && given < 65536) return given;
  }
  return CONTROL_PORT;
}
export const EXIT_GATEWAY = 'ExitGateway';
export const DELAY_TEST_URL = 'https://www.google.com/generate_204';
/** The log window keeps at most this many rows; the oldest go first. */
export const LOG_LIMIT = 10_000;

export const BADGELESS_TYPES = ['selector', 'urltest', 'fallback', 'loadbalance', 'relay', 'direct', 'reject', 'block'];

// --- rates -------------------------------------------------------------------------------------

const RATE_UNITS = ['B', 'KB', 'MB', 'GB'];

export function format_rate(bytesPerSecond: number): string {
  let value = bytesPerSecond;
  let unit = 0;
  while (value >= 1024 && unit < RATE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${RATE_UNITS[unit]}/s`;
}

// --- node badges -------------------------------------------------------------------------------

export function protocol_badge(type: unknown): string | undefined {
  if (typeof type !== 'string') return undefined;
  const t = type.trim().toLowerCase();
  return t === '' || BADGELESS_TYPES.includes(t) ? undefined : t;
}

export function collect_node_protocols(all: string[], metadata: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  const proxies = typeof metadata === 'object' && metadata !== null ? (metadata as { proxies?: unknown }).proxies : undefined;
  if (typeof proxies !== 'object' || proxies === null) return out;
  for (const tag of all) {
    const record = (proxies as Record<string, unknown>)[tag];
    const badge = protocol_badge(typeof record === 'object' && record !== null ? (record as { type?: unknown }).type : undefined);
    if (badge !== undefined) out[tag] = badge;
  }
  return out;
}

// --- short requests ----------------------------------------------------------------------------

export interface ControlRequestOptions {
  method?: 'GET' | 'PUT' | 'POST' | 'DELETE';
  body?: string;
  headers?: [string, string][];
}

export interface ControlReply {
  status: number;
  body: string;
}

const FIXED_HEADERS = ['accept', 'content-type', 'authorization'];

/** Loopback requests never go through any proxy. */
const LOOPBACK_ONLY = { all: { url: 'http://127.0.0.1:1', noProxy: '127.0.0.1, ::1, localhost' } };

/** The longest a stream may run before the host ends it (it is then opened again). */
export const STREAM_TIME_LIMIT_MS = 86_400_000;

/** A short request that has not ended after this long is cancelled and fails. */
export const CONTROL_REQUEST_TIMEOUT_MS = 10_000;

/**
 * One request to the control interface; loopback requests never go through any proxy. A request
 * that has not ended within `CONTROL_REQUEST_TIMEOUT_MS` (a hung control port) is cancelled in the
 * host and fails, so no request stays pending for the life of the page.
 */
export async function control_request(path: string, options: ControlRequestOptions = {}, port = control_port()): Promise<ControlReply> {
  const timeoutError = () => new Error(`control request ${path.split('?')[0] ?? ''} timed out after ${CONTROL_REQUEST_TIMEOUT_MS} ms`);
  const secret = await control_secret();
  const extra = (options.headers ?? []).filter(([name]) => !FIXED_HEADERS.includes(name.toLowerCase()));
  const config: HttpClientConfig = {
    method: options.method ?? 'GET',
    url: `http://127.0.0.1:${port}${path}`,
    headers: [...extra, ['Accept', 'application/json'], ['Content-Type', 'application/json'], ['Authorization', `Bearer ${secret}`]],
    data: options.body ?? null,
    proxy: LOOPBACK_ONLY,
  };
  return http_request(config, { timeoutMs: CONTROL_REQUEST_TIMEOUT_MS, timeoutError }, async (response) => ({
    status: response.status,
    body: await response.text(),
  }));
}

export interface ExitGatewayView {
  all: string[];
  now: string;
  nodeProtocols: Record<string, string>;
  showProtocol: boolean;
}

export const EMPTY_GATEWAY_VIEW: ExitGatewayView = { all: [], now: '', nodeProtocols: {}, showProtocol: false };

/**
 * The node group as the engine reports it; fails when the group reply cannot be read. Polled every
 * second while the engine runs, so it is one call of the host: the back end reads the secret and
 * the badge setting from the store and asks the engine (both requests when badges are on).
 */
// The last reply read whole and the view made of it: the same reply again gives the same view,
// neither parsed nor built anew (the group is read every second and rarely changes).
let lastGatewayReply: { port: number; group: string; proxies: string | null; showProtocol: boolean; view: ExitGatewayView } | undefined;

export async function read_exit_gateway_view(running: boolean, port = control_port()): Promise<ExitGatewayView> {
  if (!running) return EMPTY_GATEWAY_VIEW;
  const reply = await invoke('read_node_group', { port });
  const showProtocol = reply.showProtocol;
  const last = lastGatewayReply;
  if (last && last.port === port && last.group === reply.group && last.proxies === reply.proxies && last.showProtocol === showProtocol) return last.view;
  let meta: unknown;
  let metaRead = true;
  if (showProtocol) {
    try {
      if (reply.proxies === null) throw new Error('no answer');
      meta = JSON.parse(reply.proxies) as unknown;
    } catch (err) {
      metaRead = false;
      console.warn('Failed to fetch proxy protocol metadata:', err);
    }
  }
  const parsed = JSON.parse(reply.group) as { all?: unknown; now?: unknown } | null;
  const all = Array.isArray(parsed?.all) ? (parsed.all as unknown[]).filter((t): t is string => typeof t === 'string') : [];
  const now = typeof parsed?.now === 'string' ? parsed.now : '';
  const view = { all, now, nodeProtocols: showProtocol ? collect_node_protocols(all, meta) : {}, showProtocol };
  // A reply whose badges could not be read warns again each time it comes.
  lastGatewayReply = metaRead ? { port, group: reply.group, proxies: reply.proxies, showProtocol, view } : undefined;
  return view;
}

/** The measured delay of a node in milliseconds, or "-" when the test failed. */
export async function node_delay(tag: string, port = control_port()): Promise<number | '-'> {
  if (tag === '') return '-';
  try {
    const path = `/proxies/${encodeURIComponent(tag)}/delay?url=${encodeURIComponent(DELAY_TEST_URL)}&timeout=5000`;
    const reply = await control_request(path, {}, port);
    if (reply.status < 200 || reply.status > 299) throw new Error(`HTTP ${reply.status}`);
    const delay = (JSON.parse(reply.body) as { delay?: unknown } | null)?.delay;
    return typeof delay === 'number' ? delay : '-';
  } catch (err) {
    console.warn(`Failed to fetch proxy delay for ${tag}:`, err);
    return '-';
  }
}

/** Asks the engine to switch the group to a node; a refusal shows in the next group read. */
export async function select_node(tag: string, port = control_port()): Promise<void> {
  try {
    await control_request(`/proxies/${EXIT_GATEWAY}`, { method: 'PUT', body: JSON.stringify({ name: tag }) }, port);
  } catch (err) {
    console.error('Error changing node:', err);
  }
}

// --- streams -----------------------------------------------------------------------------------

/** Turns body chunks into whole lines: characters and lines cut between chunks are kept whole. */
export class LineDecoder {
  private readonly decoder = new TextDecoder('utf-8');
  private buffer = '';

  /** The lines this chunk completes (without line feeds, blank ones dropped). */
  push(chunk: Uint8Array): string[] {
    this.buffer += this.decoder.decode(chunk, { stream: true });
    return this.take(false);
  }

  /** Whether no text is held back: the chunks so far ended at a line's end. */
  idle(): boolean {
    return this.buffer === '';
  }

  /** The text left at the end of the body, as a last line. */
  end(): string[] {
    this.buffer += this.decoder.decode();
    return this.take(true);
  }

  private take(all: boolean): string[] {
    const parts = this.buffer.split('\n');
    this.buffer = all ? '' : (parts.pop() ?? '');
    return parts.filter((p) => p.trim() !== '');
  }
}

export interface ControlLogEntry {
  type: string;
  payload: string;
  message: string;
  timestamp: string;
}

const two = (n: number) => String(n).padStart(2, '0');

function clock(at: Date): string {
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

export function log_entry_of(line: string, at: Date): ControlLogEntry {
  const v = JSON.parse(line) as { type?: unknown; payload?: unknown };
  const type = String(v.type ?? '');
  const payload = String(v.payload ?? '');
  return { type, payload, message: `[${type}] ${payload}`, timestamp: clock(at) };
}

export interface StreamOptions {
  port?: number;
  signal?: AbortSignal;
  now?: () => Date;
}

interface StreamTexts {
  openFailed: string;
  readFailed: string;
}

/**
 * Reads a stream of the control interface line by line through the host's HTTP operations (the
 * page's own fetch cannot reach the control port from the app's origin). Answers whether the
 * stream was open, that is whether the engine answered with a success status.
 */
async function read_lines(
  path: string,
  opts: StreamOptions,
  texts: StreamTexts,
  onLine: (line: string) => void,
  onChunkEnd: (selfContained: boolean) => void = () => undefined,
  unchanged?: (raw: string) => boolean,
): Promise<boolean> {
  const { signal } = opts;
  let open = false;
  try {
    const secret = await control_secret();
    if (signal?.aborted) return false;
    const config: HttpClientConfig = {
      method: 'GET',
      url: `http://127.0.0.1:${opts.port ?? control_port()}${path}`,
      headers: [['Authorization', `Bearer ${secret}`]],
      data: null,
      proxy: LOOPBACK_ONLY,
      // A stream lasts as long as its window and is cancelled with it; the host's own limit
      // for a request (30 s) would cut it off.
      timeout: STREAM_TIME_LIMIT_MS,
    };
    await http_request(config, { signal }, async (response) => {
      if (!response.ok) throw new Error(`HTTP ${response.status} ${response.statusText}`.trim());
      open = true;
      const lines = new LineDecoder();
      for (;;) {
        const part = await response.rawChunk();
        // A chunk that repeats one which changed nothing, both read after a line's end, is not
        // decoded again.
        const idleBefore = lines.idle();
        if (!(idleBefore && unchanged?.(part.data))) {
          for (const line of lines.push(bytes_of_base64(part.data))) onLine(line);
          onChunkEnd(idleBefore && lines.idle());
        }
        if (part.done) break;
      }
      for (const line of lines.end()) onLine(line);
      onChunkEnd(false);
    });
  } catch (err) {
    if (!signal?.aborted) console.error(open ? texts.readFailed : texts.openFailed, err);
  }
  return open;
}

/** Follows the engine log until the body ends, fails or `signal` aborts; the entries of one chunk come in one batch. */
export function log_stream(onEntries: (entries: ControlLogEntry[]) => void, opts: StreamOptions = {}): Promise<boolean> {
  const now = opts.now ?? (() => new Date());
  let batch: ControlLogEntry[] = [];
  const flush = () => {
    const entries = batch;
    batch = [];
    if (entries.length > 0) onEntries(entries);
  };
  return read_lines(
    '/logs',
    opts,
    { openFailed: 'Fetch failed:', readFailed: 'Stream reading failed:' },
    (line) => {
      try {
        batch.push(log_entry_of(line, now()));
      } catch (err) {
        console.error('Failed to parse log:', err);
      }
    },
    flush,
  );
}

export interface TrafficSample {
  upload: number;
  download: number;
}

export const NO_TRAFFIC: TrafficSample = { upload: 0, download: 0 };

/**
 * Follows the traffic rates; every line is one sample. A chunk equal to the last one that parsed
 * whole brings the samples already given (at rest the engine sends the same zero rates every
 * second): it is passed over, and `onSample` hears only of chunks that differ.
 */
export function traffic_stream(onSample: (sample: TrafficSample) => void, opts: StreamOptions = {}): Promise<boolean> {
  const texts = { openFailed: 'Network speed stream setup failed:', readFailed: 'Network speed stream reading failed:' };
  let lastWhole: string | undefined;
  let current: string | undefined;
  let whole = true;
  return read_lines(
    '/traffic',
    opts,
    texts,
    (line) => {
      try {
        const v = JSON.parse(line) as { up?: unknown; down?: unknown };
        onSample({ upload: Number(v.up ?? 0), download: Number(v.down ?? 0) });
      } catch (err) {
        whole = false;
        console.error('Failed to parse network speed data:', err);
      }
    },
    (selfContained) => {
      lastWhole = whole && selfContained ? current : undefined;
      whole = true;
    },
    (raw) => {
      current = raw;
      return raw === lastWhole;
    },
  );
}
