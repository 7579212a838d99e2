/**
 * The back end's engine control and the engine's control interface, for browser tests through
 * the host simulator. `engineHandlers` answers the engine commands like the back end (state
 * machine with epochs, `engine-state` and `status-changed`, prestart check and clean-up, the
 * configuration file) and the page's HTTP plugin operations (loopback only). `startControlApi`
 * is a control interface on an ephemeral loopback port: it serves the selector group of the
 * configuration the page wrote, checks its secret, and streams logs and traffic as the test
 * feeds them.
 */

import { createServer, request, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { EngineState, KillOrphansResult, PrestartCheckResult } from '../src/bridge/commands.ts';
import type { FakeHost, Handler } from '../src/bridge/fake-host.ts';

// --- control interface --------------------------------------------------------------------------

export interface ControlApi {
  port: number;
  /** Requests that reached it, as "METHOD path" (after the secret check, with its outcome). */
  requests: { line: string; authorized: boolean }[];
  /** The engine's configuration; undefined while no engine runs (every request then fails). */
  config: Record<string, unknown> | undefined;
  /** The current member of the selector group. */
  selected: string | undefined;
  /** Delay per tag in ms, or "timeout". Tags without an entry answer 100 ms. */
  delays: Record<string, number | 'timeout'>;
  /** Sends raw chunks to every open stream of the path, one write (and one socket trip) each. */
  sendChunks(path: '/logs' | '/traffic', chunks: (string | Uint8Array)[]): Promise<void>;
  /** Sends one traffic sample line to every open `/traffic` stream. */
  sendTraffic(up: number, down: number): void;
  /** Resolves once `n` streams of the path are open. */
  streamsOpen(path: '/logs' | '/traffic', n?: number): Promise<void>;
  /** Ends every open stream. */
  endStreams(): void;
  close(): Promise<void>;
}

const GROUP = 'ExitGateway';

function outbounds_of(config: Record<string, unknown> | undefined): Record<string, unknown>[] {
  const list = config?.outbounds;
  return Array.isArray(list) ? list.filter((o): o is Record<string, unknown> => typeof o === 'object' && o !== null) : [];
}

function secret_of(config: Record<string, unknown> | undefined): string {
  const exp = config?.experimental as { clash_api?: { secret?: unknown } } | undefined;
  return typeof exp?.clash_api?.secret === 'string' ? exp.clash_api.secret : '';
}

const TYPE_NAMES: Record<string, string> = { selector: 'Selector', urltest: 'URLTest', direct: 'Direct', shadowsocks: 'Shadowsocks', vmess: 'VMess', trojan: 'Trojan' };

function record_of(ob: Record<string, unknown>, selected: string | undefined): Record<string, unknown> {
  const type = String(ob.type ?? '');
  const rec: Record<string, unknown> = { type: TYPE_NAMES[type] ?? type, name: ob.tag, udp: true, history: [] };
  if (type === 'selector' || type === 'urltest') {
    const members = Array.isArray(ob.outbounds) ? ob.outbounds : [];
    rec.all = members;
    rec.now = ob.tag === GROUP ? (selected ?? '') : (members[0] ?? '');
  }
  return rec;
}

function cors(res: ServerResponse): void {
  res.setHeader('Access-Control-Allow-Origin', '*');
  res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type');
  res.setHeader('Access-Control-Allow-Methods', 'GET, PUT, PATCH, DELETE, OPTIONS');
  res.setHeader('Access-Control-Allow-Private-Network', 'true');
}

function json(res: ServerResponse, status: number, body: unknown): void {
  res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(body));
}

function read_body(req: IncomingMessage): Promise<string> {
  return new Promise((resolve, reject) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (c: string) => (text += c));
    req.on('end', () => resolve(text));
    req.on('error', reject);
  });
}

export async function startControlApi(): Promise<ControlApi> {
  const streams = { '/logs': new Set<ServerResponse>(), '/traffic': new Set<ServerResponse>() };
  const waiters: { path: '/logs' | '/traffic'; n: number; resolve: () => void }[] = [];
  const wake = () => {
    for (const w of [...waiters]) {
      if (streams[w.path].size >= w.n) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve();
      }
    }
  };

  const api: ControlApi = {
    port: 0,
    requests: [],
    config: undefined,
    selected: undefined,
    delays: {},
    async sendChunks(path, chunks) {
      for (const chunk of chunks) {
        for (const res of streams[path]) res.write(chunk);
        // Give each chunk its own trip through the socket, so the reader sees them apart.
        await new Promise((resolve) => setTimeout(resolve, 30));
      }
    },
    sendTraffic(up, down) {
      for (const res of streams['/traffic']) res.write(`${JSON.stringify({ up, down })}\n`);
    },
    streamsOpen(path, n = 1) {
      return new Promise((resolve) => {
        waiters.push({ path, n, resolve });
        wake();
      });
    },
    endStreams() {
      for (const set of Object.values(streams)) {
        for (const res of set) res.end();
        set.clear();
      }
    },
    close: () =>
      new Promise((resolve) => {
        api.endStreams();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };

  const server = createServer((req, res) => {
    void (async () => {
      cors(res);
      const url = new URL(req.url ?? '/', 'http://x');
      const line = `${req.method} ${url.pathname}`;
      if (req.method === 'OPTIONS') {
        res.writeHead(204).end();
        return;
      }
      const config = api.config;
      const authorized = config !== undefined && req.headers.authorization === `Bearer ${secret_of(config)}`;
      api.requests.push({ line, authorized });
      if (config === undefined) {
        // No engine: nothing listens.
        req.socket.destroy();
        return;
      }
      if (!authorized) {
        json(res, 401, { message: 'Unauthorized' });
        return;
      }
      const obs = outbounds_of(config);
      const byTag = new Map(obs.map((o) => [String(o.tag), o]));
      const parts = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);

      if (url.pathname === '/logs' || url.pathname === '/traffic') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.flushHeaders();
        const set = streams[url.pathname];
        set.add(res);
        res.on('close', () => set.delete(res));
        if (url.pathname === '/traffic') res.write(`${JSON.stringify({ up: 0, down: 0 })}\n`);
        wake();
        return;
      }
      if (parts[0] !== 'proxies') {
        json(res, 404, { message: 'Resource not found' });
        return;
      }
      if (parts.length === 1) {
        json(res, 200, { proxies: Object.fromEntries(obs.map((o) => [String(o.tag), record_of(o, api.selected)])) });
        return;
      }
      const ob = byTag.get(parts[1] ?? '');
      if (!ob) {
        json(res, 404, { message: 'Resource not found' });
        return;
      }
      if (parts[2] === 'delay') {
        const delay = api.delays[String(ob.tag)] ?? 100;
        if (delay === 'timeout') json(res, 504, { message: 'Timeout' });
        else json(res, 200, { delay });
        return;
      }
      if (req.method === 'PUT') {
        const body = JSON.parse(await read_body(req)) as { name?: unknown };
        const members = Array.isArray(ob.outbounds) ? ob.outbounds : [];
        if (ob.type !== 'selector') json(res, 400, { message: 'Must be a Selector' });
        else if (!members.includes(body.name)) json(res, 400, { message: 'Selector update error: not found' });
        else {
          api.selected = String(body.name);
          res.writeHead(204).end();
        }
        return;
      }
      json(res, 200, record_of(ob, api.selected));
    })().catch((err: unknown) => {
      if (!res.headersSent) json(res, 500, { message: String(err) });
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  api.port = (server.address() as AddressInfo).port;
  return api;
}

// --- back end ------------------------------------------------------------------------------------

/** How the next `start` goes. */
export type StartOutcome =
  | { kind: 'ok' }
  /** The engine fails after the state moved to starting: state failed, the command fails too. */
  | { kind: 'fail'; reason: string }
  /** The engine runs, then exits by itself with this code and these output buffers. */
  | { kind: 'exit'; code: number; stdout: string; stderr: string };

export interface EngineSim {
  handlers: Record<string, Handler>;
  control: ControlApi;
  state(): EngineState;
  /** The outcome of the next `start`; it goes back to "ok" after use. */
  nextStart: StartOutcome;
  /** Processes that hold the proxy port until `kill_orphans` ends them. */
  portHolders: number[];
  /** What `kill_orphans` does: end them, or leave the port taken. */
  killFrees: boolean;
  /** `start` and `stop` calls in order, with their arguments. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** Files the page wrote into the configuration directory. */
  files: Map<string, string>;
  /** Ends the running engine as if it had exited by itself. */
  exit(code: number, stdout?: string, stderr?: string): void;
}

/** A state report before its epoch is given. */
type WithoutEpoch<S> = S extends unknown ? Omit<S, 'epoch'> : never;

const CONFIG_DIR = 'C:\\Users\\me\\AppData\\Roaming\\tavrix';

export function engineSim(control: ControlApi, host: () => FakeHost): EngineSim {
  let state: EngineState = { kind: 'idle', epoch: 0 };
  let output = { stdout: '', stderr: '' };
  const files = new Map<string, string>();
  const now = () => Math.floor(Date.now() / 1000);

  const move = (next: WithoutEpoch<EngineState>) => {
    state = { ...next, epoch: state.epoch + 1 } as EngineState;
    host().emit('engine-state', state);
  };

  const stop_engine = () => {
    control.endStreams();
    control.config = undefined;
  };

  const sim: EngineSim = {
    control,
    state: () => state,
    nextStart: { kind: 'ok' },
    portHolders: [],
    killFrees: true,
    calls: [],
    files,
    exit(code, stdout = '', stderr = '') {
      output = { stdout, stderr };
      stop_engine();
      host().emit('status-changed', { code, signal: null });
      if (code === 0) move({ kind: 'idle' });
      else move({ kind: 'failed', reason: `sing-box exited unexpectedly (code=${code})`, at: now() });
    },
    handlers: {},
  };

  interface HttpExchange {
    method: string;
    url: string;
    headers: [string, string][];
    data: string | null;
    /** Body bytes received and not yet read. */
    queue: Buffer[];
    ended: boolean;
    failed?: string;
    wake?: () => void;
    res?: IncomingMessage;
  }
  const http = new Map<number, HttpExchange>();
  let nextRid = 1;

  sim.handlers = {
    'plugin:path|resolve_directory': () => CONFIG_DIR,
    'plugin:path|join': (args) => (args.paths as string[]).join('\\'),
    'plugin:fs|write_file': (args) => {
      files.set(String(args.path), String(args.data));
      return null;
    },
    get_engine_state: () => state,
    clear_engine_error: () => {
      if (state.kind === 'failed') move({ kind: 'idle' });
      return null;
    },
    is_running: () => state.kind === 'running',
    read_logs: (args) => (args.isError ? output.stderr : output.stdout),
    prestart_check: (): PrestartCheckResult => ({ port_occupied: sim.portHolders.length > 0, orphan_pids: [...sim.portHolders] }),
    kill_orphans: (args): KillOrphansResult => {
      sim.calls.push({ cmd: 'kill_orphans', args });
      if (sim.portHolders.length === 0) return { success: true, killed_pids: [], port_released: true, message: 'no orphans found' };
      const killed = [...sim.portHolders];
      if (!sim.killFrees) {
        return { success: false, killed_pids: killed, port_released: false, message: `killed ${JSON.stringify(killed)}, port still occupied` };
      }
      sim.portHolders = [];
      return { success: true, killed_pids: killed, port_released: true, message: `killed ${JSON.stringify(killed)}, port released` };
    },
    start: (args) => {
      sim.calls.push({ cmd: 'start', args });
      if (sim.portHolders.length > 0) throw 'PORT_OCCUPIED_CANNOT_START:6789: port is occupied and Tavrix could not stop the process';
      const outcome = sim.nextStart;
      sim.nextStart = { kind: 'ok' };
      if (state.kind !== 'idle' && state.kind !== 'failed') move({ kind: 'idle' });
      move({ kind: 'starting', since: now(), mode: args.mode === 'TunProxy' ? 'tun' : 'mixed' });
      if (outcome.kind === 'fail') {
        move({ kind: 'failed', reason: outcome.reason, at: now() });
        throw outcome.reason;
      }
      const text = files.get('config.json');
      control.config = text === undefined ? {} : (JSON.parse(text) as Record<string, unknown>);
      const group = outbounds_of(control.config).find((o) => o.tag === GROUP);
      control.selected = Array.isArray(group?.outbounds) ? String(group.outbounds[0]) : undefined;
      // The readiness prober finds the control port open a moment after the command answered.
      setTimeout(() => {
        if (state.kind !== 'starting') return;
        move({ kind: 'running', since: now(), mode: args.mode === 'TunProxy' ? 'tun' : 'mixed' });
        if (outcome.kind === 'exit') setTimeout(() => sim.exit(outcome.code, outcome.stdout, outcome.stderr), 50);
      }, 50);
      return null;
    },
    stop: (args) => {
      sim.calls.push({ cmd: 'stop', args });
      if (state.kind === 'starting') move({ kind: 'idle' });
      else if (state.kind === 'running') {
        move({ kind: 'stopping', since: now() });
        stop_engine();
        move({ kind: 'idle' });
      }
      stop_engine();
      host().emit('status-changed', null);
      return null;
    },
    // The back end's one-call read of the node group: the secret and the badge setting from the
    // settings store, then the engine's control interface.
    read_node_group: async (args) => {
      const h = host();
      const rid = await h.invoke('main', 'plugin:store|load', { path: 'settings.json', options: { defaults: {}, autoSave: true } });
      const setting = async (key: string) => ((await h.invoke('main', 'plugin:store|get', { rid, key })) as [unknown, boolean])[0];
      const secret = await setting('clash_api_secret_key');
      if (typeof secret !== 'string' || secret === '') throw 'no control secret stored';
      const showProtocol = (await setting('show_node_protocol_key')) === true;
      const port = typeof args.port === 'number' ? args.port : 9191;
      const get = (path: string) =>
        new Promise<string>((resolve, reject) => {
          const req = request(`http://127.0.0.1:${port}${path}`, { headers: { authorization: `Bearer ${secret}`, accept: 'application/json' } }, (res) => {
            let body = '';
            res.setEncoding('utf8');
            res.on('data', (d: string) => (body += d));
            res.on('end', () => resolve(body));
            res.on('error', (err) => reject(String(err)));
          });
          req.on('error', (err) => reject(`error sending request: ${err.message}`));
          req.end();
        });
      const group = await get('/proxies/ExitGateway');
      const proxies = showProtocol ? await get('/proxies').catch(() => null) : null;
      return { showProtocol, group, proxies };
    },
    // The page's HTTP operations reach loopback only, like the shell's scope for the main window.
    'plugin:http|fetch': (args) => {
      const cfg = args.clientConfig as { method: string; url: string; headers: [string, string][]; data: string | null };
      const u = new URL(cfg.url);
      if (u.hostname !== '127.0.0.1' && u.hostname !== 'localhost') throw `url not allowed on the configured scope: ${cfg.url}`;
      const rid = nextRid++;
      http.set(rid, { method: cfg.method, url: cfg.url, headers: cfg.headers, data: cfg.data, queue: [], ended: false });
      return rid;
    },
    // The head is answered as soon as it arrives; the body is read whole or chunk by chunk.
    'plugin:http|fetch_send': async (args) => {
      const rid = args.rid as number;
      const r = http.get(rid);
      if (!r) throw `invalid resource id ${rid}`;
      const res = await new Promise<IncomingMessage>((resolve, reject) => {
        const req = request(r.url, { method: r.method, headers: Object.fromEntries(r.headers) }, resolve);
        req.on('error', (err) => reject(`error sending request for url (${r.url}): ${err.message}`));
        if (r.data !== null) req.write(r.data);
        req.end();
      });
      r.res = res;
      const wake = () => {
        const w = r.wake;
        r.wake = undefined;
        w?.();
      };
      res.on('data', (c: Buffer) => {
        r.queue.push(c);
        wake();
      });
      res.on('end', () => {
        r.ended = true;
        wake();
      });
      res.on('error', (err) => {
        r.failed = String(err);
        wake();
      });
      return {
        status: res.statusCode ?? 0,
        statusText: res.statusMessage ?? '',
        url: r.url,
        headers: Object.entries(res.headers).map(([k, v]) => [k, String(v)]),
        rid,
      };
    },
    'plugin:http|fetch_read_body': async (args) => {
      const rid = args.rid as number;
      const r = http.get(rid);
      if (!r || !r.res) throw `invalid resource id ${String(args.rid)}`;
      const chunked = args.chunked === true;
      while (!r.ended && r.failed === undefined && (!chunked || r.queue.length === 0)) {
        await new Promise<void>((resolve) => (r.wake = resolve));
        if (!http.has(rid)) throw 'request cancelled';
      }
      const bytes = Buffer.concat(r.queue);
      r.queue = [];
      if (r.failed !== undefined && bytes.length === 0) {
        http.delete(rid);
        throw r.failed;
      }
      if (r.ended) http.delete(rid);
      return chunked ? { data: bytes.toString('base64'), done: r.ended } : bytes.toString('utf8');
    },
    'plugin:http|fetch_cancel': (args) => {
      const r = http.get(args.rid as number);
      http.delete(args.rid as number);
      r?.res?.destroy();
      r?.wake?.();
      return null;
    },
  };
  return sim;
}
