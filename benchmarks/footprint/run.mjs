// What the application costs against a bare web-view window on the same stack (Qt WebEngine window,
// secure custom scheme, web channel, tray icon; a page of similar weight that makes the same calls
// at the same rates). A measurement, not a test: runs are alternated (application, bare, bare,
// application, ...) and the medians are printed with the application's ratio to the bare window.
//
//   node benchmarks/footprint/run.mjs [--runs N] [--idle SECONDS] [--cold] [--no-idle] [--short]
//
//   --runs N       runs of each program (default 7)
//   --idle S       length of each idle measurement and of the fixed-rate call measurement (default 40 s)
//   --cold         the page cache is dropped before every start of either program (as after a
//                  reboot); needs a writable /proc/sys/vm/drop_caches (root), else it says so and stops
//   --no-idle      start-up and memory only (no idle or call measurements: a run takes seconds)
//   --short        one run of each, 10 s idle (to try the benchmark out)
//
//   TAVRIX_BENCH_PROFILE=DIR  also records a CPU profile of each measured window of either program
//                  (perf record -g of its processes, the engine apart) into DIR, to see where the
//                  idle time goes: perf report -i DIR/app-connected-shown-<pid>.perf --sort pid,dso
//
// Figures:
// - the start-up timeline of both programs from one clock (CLOCK_MONOTONIC, from the exec): main
//   entered, profile and scheme ready, page requested, event loop running, window shown, first
//   content, fully drawn. The programs record their milestones (TAVRIX_TEST_TRACE_FILE, development
//   builds); first content and fully drawn are screen grabs of the window's region under Xvfb
//   (footprint_frame_watch, the same for both programs): first content is the first grab with
//   three or more colours, fully drawn the last change before the region stays still for 2 s;
// - PSS 5 s after the start: the whole process tree (the engine apart), and by process kind
//   (the program, the web engine's renderer, its GPU process, other helpers);
// - CPU over the idle time, as a share of one core, in three states: not connected (shown),
//   connected and shown, connected and hidden (the engine counted apart). The bare window's page
//   makes the calls the application's page is designed to make in that state (DESIGNED_CALLS below) to a
//   no-op method of its web channel, so its figure is the floor the application is held to;
// - the application's bridge calls in each idle window, by command (from its own record), beside
//   the calls it is designed to make: a surplus command shows there;
// - CPU-ms per bridge call of both at a fixed rate (50 calls a second of `get_app_version`, on top
//   of the not-connected state's calls; the idle figure of the same run subtracted).
//
// Both programs start with fresh settings and page storage in every run, and share one cache
// folder (XDG_CACHE_HOME) that a first, uncounted start of each fills: the software renderer's
// compiled shaders and the web engine's disk cache are kept there, as on a user's machine after
// the first start. A cold shader cache alone adds a few hundred milliseconds to a start under Xvfb.
//
// The application connects to a subscription served by a local server. The engine's ports are
// fixed (9191, 6789), so the whole run happens in a network namespace of its own with nothing but
// loopback, as the end-to-end tests do.
//
// What it needs is checked first (the programs it starts, the built programs, the end-to-end
// test packages); what is missing is named with the command that installs or builds it.
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync, mkdirSync, writeFileSync, existsSync, accessSync, constants as fsConstants } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const e2e = path.join(top, 'tests/e2e');
const bin = path.join(top, 'build/bin');
const appBinary = process.env.TAVRIX_APP ?? path.join(bin, 'tavrix');

const argv = process.argv.slice(2);
const short = argv.includes('--short');
const COLD = argv.includes('--cold');
const NO_IDLE = argv.includes('--no-idle');
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  if (i < 0) return fallback;
  const v = Number(argv[i + 1]);
  if (!Number.isFinite(v) || v <= 0) {
    console.error(`${name} takes a positive number`);
    process.exit(2);
  }
  return v;
};
const RUNS = option('--runs', short ? 1 : 7);
const IDLE_S = option('--idle', short ? 10 : 40);
const DROP_CACHES = '/proc/sys/vm/drop_caches';

// ---- what the benchmark needs -----------------------------------------------------------------

/** Everything missing, each with the command that provides it; empty when all is there. */
function missingNeeds() {
  const onPath = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
  const out = [];
  const packages = [];
  for (const [cmd, pkg] of [
    ['Xvfb', 'xvfb'],
    ['trayer', 'trayer'],
    ['xwininfo', 'x11-utils'],
    ['unshare', 'util-linux'],
    ['ip', 'iproute2'],
    ['getconf', 'libc-bin'],
  ]) {
    if (!onPath(cmd)) packages.push([cmd, pkg]);
  }
  if (packages.length) {
    out.push(
      `programs missing: ${packages.map(([c]) => c).join(', ')}; install them with: apt-get install ${[...new Set(packages.map(([, p]) => p))].join(' ')}` +
        ' (or: bash scripts/install-deps.sh --tests)',
    );
  }
  const built = [
    [appBinary, 'tavrix'],
    [path.join(bin, 'sing-box'), 'tavrix_stand_in_engine'],
    [path.join(bin, 'footprint_bare_window'), 'footprint_bare_window'],
    [path.join(bin, 'footprint_frame_watch'), 'footprint_frame_watch'],
  ].filter(([f]) => !existsSync(f));
  if (built.length) {
    out.push(
      `built programs missing: ${built.map(([f]) => (f.startsWith(top + path.sep) ? path.relative(top, f) : f)).join(', ')}; build them with: bash scripts/build.sh ${built.map(([, t]) => t).join(' ')}` +
        (built.some(([, t]) => t === 'footprint_frame_watch') ? ' (the screen watcher needs libx11-dev and libxext-dev)' : ''),
    );
  }
  if (!existsSync(path.join(e2e, 'node_modules/puppeteer-core/package.json'))) {
    out.push('the end-to-end test packages are missing (puppeteer-core); install them with: (cd tests/e2e && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)');
  }
  if (spawnSync('unshare', ['-n', 'true'], { stdio: 'ignore' }).status !== 0 && onPath('unshare')) {
    out.push('a network namespace cannot be made here (unshare -n): run the benchmark as root');
  }
  if (COLD) {
    try {
      accessSync(DROP_CACHES, fsConstants.W_OK);
    } catch {
      out.push(`--cold needs a writable ${DROP_CACHES} (root, and a system that lets the page cache be dropped); this system does not allow it`);
    }
  }
  return out;
}

if (process.env.TAVRIX_BENCH_NETNS !== '1') {
  const missing = missingNeeds();
  if (missing.length) {
    console.error('The footprint benchmark cannot run:');
    for (const m of missing) console.error(`- ${m}`);
    process.exit(1);
  }
  if (!existsSync(path.join(top, 'frontend/dist'))) console.error('note: frontend/dist is missing: the bare page takes default weights (scripts/build.sh builds the front end)');
  const run = spawnSync('unshare', ['-n', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, fileURLToPath(import.meta.url), ...argv], {
    env: { ...process.env, TAVRIX_BENCH_NETNS: '1', QTWEBENGINE_DISABLE_SANDBOX: process.getuid?.() === 0 ? '1' : (process.env.QTWEBENGINE_DISABLE_SANDBOX ?? '') },
    stdio: 'inherit',
  });
  process.exit(run.status ?? 1);
}

const { freePort, waitForDevtools, startXvfb, stop, eventually, importSubscription } = await import(path.join(e2e, 'support.mjs'));
const puppeteer = createRequire(path.join(e2e, 'package.json'))('puppeteer-core');

const PSS_AT_MS = 5_000;
// The first idle window opens this long after the start, for both programs: the web engine's own
// one-time work after a page load (its first garbage collections, compressing the page's script
// source once it is no longer used) belongs to the start, not to the program at rest.
const REST_FROM_MS = 20_000;
const SETTLE_MS = 2_000;
const WATCH_MAX_MS = 30_000;
const SCREEN = { w: 1280, h: 800 };
// trayer sits at the top edge: the watched region starts below it.
const REGION = { x: 0, y: 40, w: SCREEN.w, h: SCREEN.h - 40 };
// The fixed-rate call measurement: this many calls a second of one command that answers at once.
const RATE_PER_S = 50;
const RATE_COMMAND = 'get_app_version';

/**
 * The calls the main window's page is designed to make at rest, per idle state, as command -> period
 * in ms: the tray's running poll; the home screen's captive-portal and connectivity checks, the
 * node group read, the current node's delay test (one HTTP request of the host: open, send, read
 * the body) and the traffic stream, whose sample a second is one read of the body through the
 * host (the page's streams go through the host's HTTP operations); and in every state the update
 * policy's one-minute loop, which reads two settings (the last check time and the stage) a pass.
 */
const UPDATE_LOOP = { 'plugin:store|get': 30_000 };
const DESIGNED_CALLS = {
  notConnected: { is_running: 500, check_captive_portal_status: 5000, ...UPDATE_LOOP },
  connectedShown: {
    is_running: 500,
    check_captive_portal_status: 5000,
    ping_google: 1000,
    read_node_group: 1000,
    'plugin:http|fetch': 5000,
    'plugin:http|fetch_send': 5000,
    'plugin:http|fetch_read_body': 1000 / 1.2,
    ...UPDATE_LOOP,
  },
  connectedHidden: { is_running: 500, ...UPDATE_LOOP },
};
const STATES = [
  ['notConnected', 'not connected'],
  ['connectedShown', 'connected, shown'],
  ['connectedHidden', 'connected, hidden'],
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (...a) => console.error('[footprint]', ...a);

// ---- /proc ------------------------------------------------------------------------------------

const CLK_TCK = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;

function readStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const comm = text.slice(text.indexOf('(') + 1, close);
    const f = text.slice(close + 2).split(' ');
    return { pid, comm, ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
  } catch {
    return undefined;
  }
}

/** The process and all its descendants. */
function tree(root) {
  const all = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = readStat(Number(name));
    if (s) all.push(s);
  }
  const out = [];
  const want = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const s of all) {
      if (!want.has(s.pid) && want.has(s.ppid)) {
        want.add(s.pid);
        grew = true;
      }
    }
  }
  for (const s of all) if (want.has(s.pid)) out.push(s);
  return out;
}

const isEngine = (s) => s.comm === 'sing-box';

function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

/** What a process of the tree is: the program itself, or a web-engine process by its --type. */
function kindOf(s, root) {
  if (s.pid === root) return 'program';
  if (isEngine(s)) return 'engine';
  let cmd = '';
  try {
    cmd = readFileSync(`/proc/${s.pid}/cmdline`, 'utf8');
  } catch {
    return 'other';
  }
  const type = /--type=([a-z-]+)/.exec(cmd)?.[1];
  if (type === 'renderer') return 'renderer';
  if (type === 'gpu-process') return 'gpu';
  // The renderers are forked from the zygote and keep its command line.
  if (type === 'zygote') return readStat(s.ppid)?.comm === s.comm ? 'renderer' : 'zygote';
  if (type === 'utility') return 'utility';
  return 'other';
}

function memory(root) {
  let app = 0;
  let engine = 0;
  const byKind = {};
  for (const s of tree(root)) {
    const kib = pssKiB(s.pid);
    const kind = kindOf(s, root);
    if (kind === 'engine') engine += kib;
    else {
      app += kib;
      byKind[kind] = (byKind[kind] ?? 0) + kib / 1024;
    }
  }
  return { app: app / 1024, engine: engine / 1024, byKind };
}

/** CPU of the tree over `seconds`, as a share of one core in percent (engine apart), also by process kind. */
async function idleCpu(root, seconds) {
  const take = () => {
    const m = new Map();
    for (const s of tree(root)) m.set(s.pid, s);
    return m;
  };
  const before = take();
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = take();
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  let app = 0;
  let engine = 0;
  const byKind = {};
  for (const [pid, s] of after) {
    const used = (s.ticks - (before.get(pid)?.ticks ?? 0)) / CLK_TCK;
    const kind = kindOf(s, root);
    if (kind === 'engine') engine += used;
    else {
      app += used;
      byKind[kind] = (byKind[kind] ?? 0) + (100 * used) / wall;
    }
  }
  return { app: (100 * app) / wall, engine: (100 * engine) / wall, byKind };
}

// ---- screen -----------------------------------------------------------------------------------

/** Starts the watcher once it watches; its `result` resolves with the change lines once it has ended. */
async function watchScreen(env) {
  const child = spawn(path.join(bin, 'footprint_frame_watch'), [REGION.x, REGION.y, REGION.w, REGION.h, SETTLE_MS, WATCH_MAX_MS].map(String), {
    env,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let text = '';
  let readyResolve;
  const ready = new Promise((r) => (readyResolve = r));
  child.stdout.on('data', (d) => {
    text += d;
    if (text.includes('ready\n')) readyResolve();
  });
  const result = new Promise((resolve) =>
    child.once('close', () => {
      const lines = text
        .split('\n')
        .slice(1)
        .filter((l) => /^\d+ \d+$/.test(l))
        .map((l) => l.split(' ').map(Number));
      resolve(lines.map(([t, colours]) => ({ t: BigInt(t.toString()), colours })));
    }),
  );
  await ready;
  return { result };
}

function paintTimes(changes, start) {
  // Frame times are CLOCK_MONOTONIC nanoseconds, as process.hrtime.bigint() is on Linux.
  const ms = (t) => Number(t - start) / 1e6;
  const first = changes.find((c) => c.t >= start && c.colours >= 3);
  const last = changes[changes.length - 1];
  return { firstContent: first ? ms(first.t) : NaN, fullyDrawn: first && last ? ms(last.t) : NaN };
}

// ---- the bare window's page -------------------------------------------------------------------

/**
 * A page of the application's weight: as many bytes of script and style as the application's
 * built front end, a script that builds a screen of about the same elements (a tile, a switch,
 * two cards, a dock) and talks to the host over the web channel once. The benchmark then tells it
 * (through the host's "calls" signal) which no-op calls to make how often: the calls of the
 * application's page in the state measured.
 */
function writeBarePage(dir) {
  const dist = path.join(top, 'frontend/dist');
  let jsBytes = 0;
  let cssBytes = 0;
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.js') && e.name.startsWith('index-')) jsBytes += statSync(p).size;
      else if (e.name.endsWith('.css')) cssBytes += statSync(p).size;
    }
  };
  if (existsSync(dist)) walk(dist);
  jsBytes ||= 400_000;
  cssBytes ||= 40_000;
  mkdirSync(dir, { recursive: true });
  const screen = `
const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text) e.textContent = text; return e; };
function draw() {
  const root = document.getElementById('root');
  const main = el('main', 'surface');
  const page = el('div', 'page');
  const tile = el('button', 'tile'); tile.append(el('span', 'power', '⏻')); page.append(tile);
  page.append(el('div', 'status', 'Not Connected'));
  const modes = el('div', 'modes'); modes.append(el('button', 'mode on', 'Rules'), el('button', 'mode', 'Global')); page.append(modes);
  for (const title of ['CURRENT SUBSCRIPTION', 'NODE SELECTION']) {
    const sec = el('section', 'sec'); sec.append(el('header', 'head', title));
    const card = el('div', 'card', title === 'NODE SELECTION' ? 'Not started' : 'Local subscription'); sec.append(card); page.append(sec);
  }
  main.append(page);
  const dock = el('nav', 'dock');
  for (const label of ['Home', 'Config', 'Settings']) { const b = el('button', 'dock-btn'); b.append(el('span', 'icon', '■'), el('span', 'label', label)); dock.append(b); }
  main.append(dock);
  root.append(main);
}
let timers = [];
new QWebChannel(qt.webChannelTransport, (ch) => {
  const host = ch.objects.host;
  host.invoke('get_app_version', '{}', () => undefined);
  host.calls.connect((text) => {
    for (const t of timers) clearInterval(t);
    timers = [];
    for (const [cmd, every] of Object.entries(JSON.parse(text))) {
      timers.push(setInterval(() => host.invoke(cmd, '{}', () => undefined), every));
    }
  });
});
draw();
`;
  // Filler of the application's script weight that the engine parses and runs (a table of texts
  // looked up once), so that loading costs about the same.
  const chunk = 'x'.repeat(60);
  const fillerCount = Math.max(0, Math.floor((jsBytes - screen.length) / (chunk.length + 12)));
  const filler = `const TEXTS = [${Array.from({ length: fillerCount }, (_, i) => `"${chunk}${(i % 1000).toString().padStart(3, '0')}"`).join(',')}];\nwindow.__textCount = TEXTS.length;\n`;
  writeFileSync(path.join(dir, 'main.js'), filler + screen);
  const style = `
:root { font-family: system-ui, sans-serif; background: #f7f7f7; color: #1c1c1e; }
body { margin: 0; }
.surface { display: flex; flex-direction: column; height: 100vh; }
.page { flex: 1; padding: 16px; display: flex; flex-direction: column; align-items: center; gap: 14px; }
.tile { width: 160px; height: 160px; border-radius: 44px; border: 0; background: linear-gradient(#f2f2f7, #e5e5ea); font-size: 44px; }
.status { font-size: 13px; color: #3c3c4399; }
.modes { display: flex; background: #7676801f; border-radius: 9px; padding: 2px; }
.mode { border: 0; background: transparent; padding: 6px 18px; border-radius: 7px; }
.mode.on { background: #fff; }
.sec { width: 100%; }
.head { font-size: 11px; color: #3c3c4399; margin: 4px 4px 6px; }
.card { background: #fff; border-radius: 14px; padding: 14px 16px; box-shadow: 0 1px 2.5px #0f172a0a; }
.dock { height: 56px; display: flex; border-top: 0.5px solid #3c3c432e; }
.dock-btn { flex: 1; border: 0; background: transparent; display: flex; flex-direction: column; align-items: center; justify-content: center; color: #3c3c434d; font-size: 11px; }
`;
  const pad = Math.max(0, cssBytes - style.length);
  writeFileSync(path.join(dir, 'main.css'), style + Array.from({ length: Math.floor(pad / 40) }, (_, i) => `.u${i}{margin:${i % 7}px}`).join('\n'));
  writeFileSync(
    path.join(dir, 'index.html'),
    '<!doctype html><html><head><meta charset="utf-8"><title>Bare</title><link rel="stylesheet" href="/main.css"></head><body><div id="root"></div><script src="/main.js"></script></body></html>',
  );
}

// ---- runs -------------------------------------------------------------------------------------

function subscriptionServer() {
  const server = http.createServer((req, res) => {
    if (req.url === '/sub') {
      res.setHeader('content-type', 'application/json');
      res.setHeader('subscription-userinfo', 'upload=0; download=1048576; total=10737418240; expire=4102444800');
      res.end(JSON.stringify({ outbounds: [{ tag: 'Local node', type: 'shadowsocks', server: '127.0.0.1', server_port: 8388, method: 'aes-128-gcm', password: 'x' }] }));
    } else {
      res.end('ok');
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function spawnLogged(cmd, args, opts, name) {
  const child = spawn(cmd, args, { ...opts, stdio: [opts.stdin ?? 'ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  child.output = () => output;
  child.once('exit', (code, signal) => {
    if (code !== 0 && code !== null && !child.stopping) log(`${name} exited with ${code}:\n${output.slice(-2000)}`);
    void signal;
  });
  return child;
}

async function stopChild(child, how) {
  if (!child) return;
  child.stopping = true;
  if (child.exitCode !== null || child.signalCode !== null) return;
  if (how === 'quit') {
    // The bare window ends on "quit" (and writes its record); SIGTERM only if it does not.
    const exited = new Promise((r) => child.once('exit', r));
    child.stdin.write('quit\n');
    if (await Promise.race([exited.then(() => true), sleep(10_000).then(() => false)])) return;
  }
  await Promise.race([stop(child), sleep(10_000).then(() => child.kill('SIGKILL'))]);
}

function dropCaches() {
  if (!COLD) return;
  spawnSync('sync');
  writeFileSync(DROP_CACHES, '3\n');
}

function appEnvironment(env, runDir, devtoolsPort) {
  return {
    ...env,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtoolsPort}`,
    XDG_CONFIG_HOME: path.join(runDir, 'config'),
    XDG_DATA_HOME: path.join(runDir, 'data'),
    XDG_RUNTIME_DIR: runDir,
    TAVRIX_TEST_TRACE_FILE: path.join(runDir, 'trace.txt'),
  };
}

const bareArgs = (pageDir, runDir, env) => [pageDir, path.join(runDir, 'profile'), path.join(env.XDG_CACHE_HOME, 'bare-footprint')];
const bareEnvironment = (env, runDir) => ({ ...env, TAVRIX_TEST_TRACE_FILE: path.join(runDir, 'trace.txt') });

/** A start that is not counted: it fills the shared cache folder. */
async function warmUp(which, env, pageDir, runDir) {
  const child =
    which === 'app'
      ? spawnLogged(appBinary, [], { cwd: runDir, env: appEnvironment(env, runDir, await freePort()) }, 'tavrix')
      : spawnLogged(path.join(bin, 'footprint_bare_window'), bareArgs(pageDir, runDir, env), { cwd: runDir, env, stdin: 'pipe' }, 'bare window');
  await sleep(PSS_AT_MS);
  await stopChild(child, which === 'bare' ? 'quit' : undefined);
}

/** Waits until REST_FROM_MS after `start` (a process.hrtime.bigint()). */
async function restUntil(start) {
  const past = Number(process.hrtime.bigint() - start) / 1e6;
  if (past < REST_FROM_MS) await sleep(REST_FROM_MS - past);
}

/**
 * With TAVRIX_BENCH_PROFILE=DIR, a CPU profile (perf record with call graphs) of the program's
 * processes, the engine apart, over one measured window: DIR/<program>-<window>-<run>.perf.
 */
function profile(root, name) {
  const dir = process.env.TAVRIX_BENCH_PROFILE;
  if (!dir) return Promise.resolve();
  mkdirSync(dir, { recursive: true });
  const pids = tree(root)
    .filter((s) => !isEngine(s))
    .map((s) => s.pid);
  const out = path.join(dir, `${name}-${root}.perf`);
  const child = spawn('perf', ['record', '-q', '-F', '999', '-g', '-p', pids.join(','), '-o', out, '--', 'sleep', String(IDLE_S)], { stdio: 'ignore' });
  return new Promise((resolve) => {
    child.once('close', resolve);
    child.once('error', (e) => {
      log(`perf record failed: ${e.message}`);
      resolve();
    });
  });
}

/** A measured window: CPU, and its start and end on the trace's clock. */
async function window_(root, name) {
  const profiled = profile(root, name);
  const from = process.hrtime.bigint();
  const cpu = await idleCpu(root, IDLE_S);
  const to = process.hrtime.bigint();
  await profiled;
  return { ...cpu, from, to };
}

/** The program's record: milestones (ms after `start`) and call times by command. */
function readTrace(file, start) {
  const marks = {};
  const calls = [];
  let text = '';
  try {
    text = readFileSync(file, 'utf8');
  } catch {
    return { marks, calls, missing: true };
  }
  for (const line of text.split('\n')) {
    const m = /^(\d+) (mark|call) (.*)$/.exec(line);
    if (!m) continue;
    const t = BigInt(m[1]);
    if (m[2] === 'mark') marks[m[3]] = Number(t - start) / 1e6;
    else calls.push({ t, command: m[3] });
  }
  return { marks, calls };
}

/** Calls a second by command within a window. */
function callRates(calls, w) {
  const out = {};
  if (!w) return out;
  const secs = Number(w.to - w.from) / 1e9;
  for (const c of calls) if (c.t >= w.from && c.t < w.to) out[c.command] = (out[c.command] ?? 0) + 1;
  for (const k of Object.keys(out)) out[k] /= secs;
  return out;
}

function summarise(result, start, traceFile) {
  const trace = readTrace(traceFile, start);
  result.marks = trace.marks;
  result.traceMissing = trace.missing === true;
  result.calls = {};
  for (const [key] of STATES) result.calls[key] = callRates(trace.calls, result.cpu?.[key]);
  if (result.rate) {
    const n = trace.calls.filter((c) => c.command === RATE_COMMAND && c.t >= result.rate.from && c.t < result.rate.to).length;
    const base = result.cpu?.notConnected;
    const wallS = Number(result.rate.to - result.rate.from) / 1e9;
    result.rate.calls = n;
    result.rate.msPerCall = base && n > 0 ? (((result.rate.app - base.app) / 100) * wallS * 1000) / n : NaN;
  }
}

async function mainPage(devtoolsPort) {
  const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${devtoolsPort}`, defaultViewport: null });
  const target = await browser.waitForTarget((tg) => tg.url().startsWith('tavrix://localhost/index.html'));
  return { browser, page: await target.page() };
}

async function runApp(env, subUrl, runDir) {
  const devtoolsPort = await freePort();
  const appEnv = appEnvironment(env, runDir, devtoolsPort);
  const watching = await watchScreen(env);
  dropCaches();
  const start = process.hrtime.bigint();
  const child = spawnLogged(appBinary, [], { cwd: runDir, env: appEnv }, 'tavrix');
  const result = { cpu: {} };
  let browser;
  try {
    await sleep(PSS_AT_MS);
    result.pss = memory(child.pid);
    Object.assign(result, paintTimes(await watching.result, start));
    await waitForDevtools(devtoolsPort, child);
    if (!NO_IDLE) {
      await restUntil(start);
      result.cpu.notConnected = await window_(child.pid, 'app-not-connected');

      // The fixed rate: the page calls a command that answers at once, on top of its own polls.
      let page;
      ({ browser, page } = await mainPage(devtoolsPort));
      await page.evaluate(
        (cmd, every) => {
          window.__benchRate = setInterval(() => void window.__TAVRIX__.invoke(cmd).catch(() => undefined), every);
        },
        RATE_COMMAND,
        1000 / RATE_PER_S,
      );
      await browser.disconnect();
      browser = undefined;
      await sleep(2_000);
      result.rate = await window_(child.pid, 'app-rate');
      ({ browser, page } = await mainPage(devtoolsPort));
      await page.evaluate(() => clearInterval(window.__benchRate));

      // Import the local subscription and connect, then leave the page alone.
      await importSubscription(page, subUrl);
      await page.click('.tavrix-dock button[data-screen="home"]');
      await page.waitForSelector('[data-subscription-current]');
      await page.click('[data-tile]');
      await page.waitForSelector('.tavrix-home[data-phase="on"]', { timeout: 30_000 });
      await page.waitForSelector('[data-node-picker="list"]', { timeout: 30_000 });
      // Past the delay check's ten tries (no outside network here), then measured without a debugger attached.
      await sleep(15_000);
      await browser.disconnect();
      browser = undefined;
      result.cpu.connectedShown = await window_(child.pid, 'app-connected-shown');

      ({ browser, page } = await mainPage(devtoolsPort));
      await page.evaluate(() => window.__TAVRIX__.invoke('plugin:window|hide', { label: 'main' }));
      result.hiddenVisibility = await page.evaluate(() => document.visibilityState);
      await browser.disconnect();
      browser = undefined;
      await sleep(2_000);
      result.cpu.connectedHidden = await window_(child.pid, 'app-connected-hidden');
    }
  } catch (e) {
    log(`application run failed: ${e.message}\n${child.output().slice(-3000)}`);
    result.failed = true;
  } finally {
    if (browser) await browser.disconnect().catch(() => undefined);
    await stopChild(child);
  }
  summarise(result, start, appEnv.TAVRIX_TEST_TRACE_FILE);
  return result;
}

async function runBare(env, pageDir, runDir) {
  const watching = await watchScreen(env);
  const bareEnv = bareEnvironment(env, runDir);
  dropCaches();
  const start = process.hrtime.bigint();
  const child = spawnLogged(path.join(bin, 'footprint_bare_window'), bareArgs(pageDir, runDir, env), { cwd: runDir, env: bareEnv, stdin: 'pipe' }, 'bare window');
  const calls = (table) => child.stdin.write(`calls ${JSON.stringify(table)}\n`);
  const result = { cpu: {} };
  try {
    await sleep(PSS_AT_MS);
    result.pss = memory(child.pid);
    Object.assign(result, paintTimes(await watching.result, start));
    if (!NO_IDLE) {
      calls(DESIGNED_CALLS.notConnected);
      await restUntil(start);
      result.cpu.notConnected = await window_(child.pid, 'bare-not-connected');
      calls({ ...DESIGNED_CALLS.notConnected, [RATE_COMMAND]: 1000 / RATE_PER_S });
      await sleep(2_000);
      result.rate = await window_(child.pid, 'bare-rate');
      calls(DESIGNED_CALLS.connectedShown);
      await sleep(2_000);
      result.cpu.connectedShown = await window_(child.pid, 'bare-connected-shown');
      child.stdin.write('hide\n');
      calls(DESIGNED_CALLS.connectedHidden);
      await sleep(2_000);
      result.cpu.connectedHidden = await window_(child.pid, 'bare-connected-hidden');
    }
  } catch (e) {
    log(`bare run failed: ${e.message}\n${child.output().slice(-3000)}`);
    result.failed = true;
  } finally {
    await stopChild(child, 'quit');
  }
  summarise(result, start, bareEnv.TAVRIX_TEST_TRACE_FILE);
  return result;
}

const median = (xs) => {
  const v = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

function table(header, rows) {
  const widths = header.map((_, c) => Math.max(...[header, ...rows].map((r) => String(r[c] ?? '').length)));
  for (const r of [header, ...rows]) console.log(r.map((v, c) => String(v ?? '').padEnd(widths[c])).join('  ').trimEnd());
}

const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-bench-footprint-'));
const { child: xvfb, display } = startXvfb();
let trayer;
const server = await subscriptionServer();
try {
  const env = { ...process.env, DISPLAY: await display, XDG_CACHE_HOME: path.join(tmp, 'cache') };
  delete env.QT_QPA_PLATFORM;
  trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32'], { env, stdio: 'ignore' });
  await eventually(
    async () => (spawnSync('xwininfo', ['-root', '-tree'], { env, encoding: 'utf8' }).stdout.includes('"panel"') ? true : undefined),
    'trayer',
  );
  const pageDir = path.join(tmp, 'bare-page');
  writeBarePage(pageDir);
  const base = `http://127.0.0.1:${server.address().port}`;
  const apps = [];
  const bares = [];
  const loads = [os.loadavg()[0]];
  log(`${RUNS} run(s) of each, ${NO_IDLE ? 'no idle measurement' : `${IDLE_S} s per idle measurement`}${COLD ? ', page cache dropped before every start' : ''}; load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  for (const which of ['app', 'bare']) {
    const warmDir = path.join(tmp, `warm-${which}`);
    mkdirSync(warmDir);
    log(`warm-up: ${which}`);
    await warmUp(which, env, pageDir, warmDir);
  }
  for (let i = 0; i < RUNS; i += 1) {
    // Alternated, and which goes first alternates too.
    const order = i % 2 === 0 ? ['app', 'bare'] : ['bare', 'app'];
    for (const which of order) {
      const dir = path.join(tmp, `${which}-${i}`);
      mkdirSync(dir);
      log(`run ${i + 1}: ${which}`);
      if (which === 'app') apps.push(await runApp(env, `${base}/sub`, dir));
      else bares.push(await runBare(env, pageDir, dir));
      loads.push(os.loadavg()[0]);
      await sleep(1_000);
    }
  }

  const m = (rows, pick) => median(rows.filter((r) => !r.failed).map(pick));
  const fmt = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : 'n/a');
  const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? `${(a / b).toFixed(2)}x` : 'n/a');
  const failed = `${apps.filter((r) => r.failed).length} application and ${bares.filter((r) => r.failed).length} bare run(s) failed`;
  console.log(
    `\nFootprint: application vs bare web-view window, medians of ${RUNS} alternated run(s) each (${failed})${COLD ? ', page cache dropped before every start' : ', warm'}${NO_IDLE ? '' : `, idle windows of ${IDLE_S} s`}; 1-minute load average ${fmt(median(loads), 2)} (from ${fmt(Math.min(...loads), 2)} to ${fmt(Math.max(...loads), 2)})`,
  );
  if (apps.concat(bares).some((r) => r.traceMissing)) console.log('note: a program wrote no record (a build without TAVRIX_TEST_HOOKS?): its timeline and calls are missing');

  console.log('\nStart-up timeline (ms after the exec, one clock for both)');
  // Every milestone either program recorded, in the order of their times.
  const when = (step) => Math.min(...[m(apps, (r) => r.marks?.[step]), m(bares, (r) => r.marks?.[step])].filter(Number.isFinite));
  const steps = [...new Set(apps.concat(bares).flatMap((r) => Object.keys(r.marks ?? {})))].sort((a, b) => when(a) - when(b));
  const timeline = steps
    .map((step) => [step, fmt(m(apps, (r) => r.marks?.[step]), 0), fmt(m(bares, (r) => r.marks?.[step]), 0)])
    .filter(([, a, b]) => a !== 'n/a' || b !== 'n/a');
  const appFirst = m(apps, (r) => r.firstContent);
  const bareFirst = m(bares, (r) => r.firstContent);
  const appDrawn = m(apps, (r) => r.fullyDrawn);
  const bareDrawn = m(bares, (r) => r.fullyDrawn);
  timeline.push(['first content', fmt(appFirst, 0), fmt(bareFirst, 0), ratio(appFirst, bareFirst), '<= 1.10x']);
  timeline.push(['fully drawn', fmt(appDrawn, 0), fmt(bareDrawn, 0), ratio(appDrawn, bareDrawn), '<= 1.10x']);
  table(['step', 'application', 'bare', 'ratio', 'goal'], timeline);

  console.log('\nMemory, PSS 5 s after the start (MiB; the engine apart)');
  const appPss = m(apps, (r) => r.pss.app);
  const barePss = m(bares, (r) => r.pss.app);
  const memRows = [['whole tree', fmt(appPss), fmt(barePss), `+${fmt(appPss - barePss)}`, '<= bare + 20']];
  for (const kind of ['program', 'renderer', 'gpu', 'zygote', 'utility', 'other']) {
    const a = m(apps, (r) => r.pss.byKind[kind] ?? 0);
    const b = m(bares, (r) => r.pss.byKind[kind] ?? 0);
    if (a > 0 || b > 0) memRows.push([`  ${kind}`, fmt(a), fmt(b), `${a - b >= 0 ? '+' : ''}${fmt(a - b)}`, '']);
  }
  table(['process', 'application', 'bare', 'difference', 'goal'], memRows);

  if (!NO_IDLE) {
    console.log('\nCPU at rest (% of one core; the bare page makes the calls the application page is designed to make)');
    const cpuRows = STATES.map(([key, label]) => {
      const a = m(apps, (r) => r.cpu[key]?.app);
      const b = m(bares, (r) => r.cpu[key]?.app);
      return [label, fmt(a, 2), fmt(b, 2), ratio(a, b), '<= 1.30x'];
    });
    for (const [key, label] of STATES) {
      const kinds = ['program', 'renderer', 'gpu'];
      const part = (rows) => kinds.map((k) => fmt(m(rows, (r) => r.cpu[key]?.byKind?.[k] ?? 0), 2)).join(' / ');
      cpuRows.push([`  ${label}: program / renderer / gpu`, part(apps), part(bares), '', '']);
    }
    cpuRows.push(['  engine apart, connected shown / hidden', `${fmt(m(apps, (r) => r.cpu.connectedShown?.engine), 2)} / ${fmt(m(apps, (r) => r.cpu.connectedHidden?.engine), 2)}`, '', '', '']);
    table(['state', 'application', 'bare', 'ratio', 'goal'], cpuRows);

    console.log(`\nOne bridge call at a fixed rate (${RATE_PER_S} calls/s of ${RATE_COMMAND}; CPU-ms per call above the not-connected idle)`);
    const appCall = m(apps, (r) => r.rate?.msPerCall);
    const bareCall = m(bares, (r) => r.rate?.msPerCall);
    table(['', 'application', 'bare', 'ratio', 'goal'], [['CPU-ms per call', fmt(appCall, 3), fmt(bareCall, 3), ratio(appCall, bareCall), '<= 1.20x']]);

    console.log('\nBridge calls per second at rest, by command (application measured; designed)');
    for (const [key, label] of STATES) {
      const commands = new Set(Object.keys(DESIGNED_CALLS[key]));
      for (const r of apps) for (const c of Object.keys(r.calls?.[key] ?? {})) commands.add(c);
      const rows = [...commands].sort().map((c) => {
        const asked = DESIGNED_CALLS[key][c];
        const got = m(apps, (r) => r.calls?.[key]?.[c] ?? 0);
        const want = asked ? 1000 / asked : 0;
        return [`  ${c}`, fmt(got, 2), fmt(want, 2), got > want * 1.15 + 0.02 ? 'more than designed' : ''];
      });
      console.log(`${label}:`);
      table(['  command', 'application', 'designed', ''], rows);
    }
  }
  const hidden = [...new Set(apps.map((r) => r.hiddenVisibility).filter(Boolean))];
  if (hidden.length) console.log(`page visibility of the hidden main window: ${hidden.join(', ')}`);
  if (process.env.TAVRIX_BENCH_DEBUG === '1') console.log(JSON.stringify({ apps, bares }, (k, v) => (typeof v === 'bigint' ? String(v) : v), 1));
} finally {
  await stopChild(trayer);
  await stopChild(xvfb);
  server.closeAllConnections?.();
  await new Promise((r) => server.close(r));
  await rm(tmp, { recursive: true, force: true });
}
