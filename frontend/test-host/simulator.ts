/**
 * Host simulator for page-only browser tests: serves the host-simulator build of the front end
 * over HTTP on loopback and answers the pages' calls over a WebSocket from a table of handlers
 * (the same in-process host the unit tests use). Each page connects with its window label; events
 * one page emits reach every connected page, as in the shell.
 */

import { readFile } from 'node:fs/promises';
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, sep } from 'node:path';
import { WebSocketServer, type WebSocket } from 'ws';
import { FakeHost, type Handler } from '../src/bridge/fake-host.ts';
import { HostStore } from '../src/test-support/host-store.ts';
import { SqlHost } from '../src/data/testing/sql-host.ts';
import type { FetchConfigResponse } from '../src/bridge/commands.ts';

export interface SimulatorOptions {
  /** Folder of the host-simulator build (index.html and assets/). */
  distDir: string;
  /** Initial contents of settings.json. */
  settings?: Record<string, unknown>;
  /** What `plugin:os|locale` answers. */
  locale?: string | null;
  /** Handlers that replace or add to the default table. */
  handlers?: Record<string, Handler>;
  /** Files `plugin:fs|read_text_file` can read, by path. */
  files?: Record<string, string>;
}

export interface Simulator {
  url: string;
  host: FakeHost;
  store: HostStore;
  /** Message dialogs the pages opened, in order (each answered at once as if closed). */
  dialogs: { windowLabel: string; message: unknown; title: unknown; kind: unknown }[];
  /** The pages' database `data.db`, created with migration 1. */
  sql: SqlHost;
  close(): Promise<void>;
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

/** Answers of the own commands when a test gives none of its own. */
function defaultTable(locale: string | null): Record<string, Handler> {
  return {
    'plugin:os|locale': () => locale,
    'plugin:window|set_theme': () => null,
    set_native_window_theme: () => null,
    get_app_version: () => '0.0.0-test',
    // The engine version the application is built for (app-config/engine.json).
    version: () => `sing-box version ${__ENGINE_VERSION__}\n`,
    get_engine_state: () => ({ kind: 'idle', epoch: 0 }),
    clear_engine_error: () => null,
    get_pending_deep_link: () => null,
    is_running: () => false,
    start: () => null,
    stop: () => null,
    prestart_check: () => ({ port_occupied: false, orphan_pids: [] }),
    kill_orphans: () => ({ success: true, killed_pids: [], port_released: true, message: 'no orphans found' }),
    read_logs: () => '',
    get_optimal_local_dns_server: () => '223.5.5.5',
    check_captive_portal_status: () => 0,
    ping_google: () => true,
    get_lan_ip: () => '127.0.0.1',
    open_devtools: () => null,
    'plugin:autostart|is_enabled': () => false,
    'plugin:autostart|enable': () => null,
    'plugin:autostart|disable': () => null,
    'plugin:clipboard-manager|write_text': () => null,
  };
}

async function serveFile(distDir: string, req: IncomingMessage, res: ServerResponse): Promise<void> {
  const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
  const rel = normalize(path === '/' ? '/index.html' : path).replace(/^([/\\])+/, '');
  const file = join(distDir, rel);
  if (!file.startsWith(distDir + sep)) {
    res.writeHead(403).end();
    return;
  }
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
}

export async function startSimulator(opts: SimulatorOptions): Promise<Simulator> {
  const host = new FakeHost();
  const store = new HostStore(opts.settings ?? {});
  host.handleAll(defaultTable(opts.locale === undefined ? 'en-US' : opts.locale));
  store.install(host);
  const dialogs: Simulator['dialogs'] = [];
  host.handle('plugin:dialog|message', (args, ctx) => {
    dialogs.push({ windowLabel: ctx.windowLabel, message: args.message, title: args.title, kind: args.kind });
    return null;
  });
  const sql = (await SqlHost.create()).install(host);
  const files = opts.files ?? {};
  host
    .handle('plugin:os|os_type', () => 'windows')
    .handle('plugin:os|arch', () => 'x86_64')
    .handle('plugin:os|version', () => '10.0.22631')
    .handle('plugin:opener|open_url', () => null)
    .handle('plugin:fs|read_text_file', (args) => {
      const text = files[args.path];
      if (text === undefined) throw `failed to open file at path: ${args.path}`;
      return text;
    });
  if (opts.handlers) host.handleAll(opts.handlers);
  // The import's download stages what the plain download answers, as the back end does.
  const download = opts.handlers?.fetch_config_with_optimal_dns;
  if (download && !opts.handlers?.fetch_config_staged) {
    host.handle('fetch_config_staged', async (args, ctx) => sql.stagedAnswer((await download(args, ctx)) as FetchConfigResponse));
  }

  const distDir = normalize(opts.distDir);
  const server = createServer((req, res) => void serveFile(distDir, req, res));
  const wss = new WebSocketServer({ server, path: '/__host' });
  const sockets = new Set<WebSocket>();

  wss.on('connection', (socket, req) => {
    sockets.add(socket);
    const label = new URL(req.url ?? '', 'http://x').searchParams.get('label') ?? 'main';
    const unlisten: (() => void)[] = [];
    const send = (msg: unknown) => {
      if (socket.readyState === socket.OPEN) socket.send(JSON.stringify(msg));
    };
    socket.on('message', (data) => {
      const msg = JSON.parse(String(data)) as
        | { type: 'invoke'; id: number; cmd: string; args: Record<string, unknown> }
        | { type: 'listen'; event: string }
        | { type: 'emit'; event: string; payload: unknown };
      if (msg.type === 'invoke') {
        host.invoke(label, msg.cmd, msg.args).then(
          (payload) => send({ type: 'reply', id: msg.id, ok: true, payload }),
          (err: unknown) => send({ type: 'reply', id: msg.id, ok: false, payload: String(err) }),
        );
      } else if (msg.type === 'listen') {
        unlisten.push(host.listen(label, msg.event, (payload) => send({ type: 'event', event: msg.event, payload })));
      } else if (msg.type === 'emit') {
        host.emit(msg.event, msg.payload);
      }
    });
    socket.on('close', () => {
      sockets.delete(socket);
      for (const u of unlisten) u();
    });
  });

  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    host,
    store,
    dialogs,
    sql,
    close: () =>
      new Promise<void>((resolve) => {
        for (const s of sockets) s.terminate();
        wss.close();
        // Idle keep-alive connections of the browser would hold the close for seconds.
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
