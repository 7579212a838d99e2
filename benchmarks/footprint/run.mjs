// What the application costs against a bare web-view window on the same stack (Qt WebEngine window,
// secure custom scheme, web channel, tray icon; a page of similar weight). A measurement, not a
// test: runs are alternated (application, bare, application, ...) and the medians are printed
// with the application's ratio to the bare window.
//
//   node benchmarks/footprint/run.mjs [--runs N] [--idle SECONDS] [--short]
//
//   --runs N       runs of each program (default 5)
//   --idle S       length of each idle measurement (default 60 s)
//   --short        one run of each, 10 s idle (to try the benchmark out)
//
// Figures:
// - start to first content, start to fully drawn: screen grabs of the window's region under Xvfb
//   (footprint_frame_watch, the same for both programs); first content is the first grab with three
//   or more colours, fully drawn the last change before the region stays still for 2 s;
// - PSS of the whole process tree 5 s after the start (the engine counted apart);
// - CPU over the idle time, as a share of one core: not connected with the window shown, connected
//   with the window shown, connected with the window hidden (the engine counted apart). The bare
//   window's idle is measured shown and hidden.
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
// Needs build/bin/tavrix, build/bin/sing-box, build/bin/footprint_bare_window and
// build/bin/footprint_frame_watch (scripts/build.sh), Xvfb, trayer, and the end-to-end test
// packages (tests/e2e, npm ci).
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync, mkdirSync, writeFileSync, existsSync } from 'node:fs';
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
const { appBinary, freePort, waitForDevtools, startXvfb, stop, eventually, importSubscription } = await import(path.join(e2e, 'support.mjs'));
const puppeteer = createRequire(path.join(e2e, 'package.json'))('puppeteer-core');

const argv = process.argv.slice(2);
const short = argv.includes('--short');
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? Number(argv[i + 1]) : fallback;
};
const RUNS = option('--runs', short ? 1 : 5);
const IDLE_S = option('--idle', short ? 10 : 60);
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

if (process.env.TAVRIX_BENCH_NETNS !== '1') {
  const run = spawnSync('unshare', ['-n', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, fileURLToPath(import.meta.url), ...argv], {
    env: { ...process.env, TAVRIX_BENCH_NETNS: '1', QTWEBENGINE_DISABLE_SANDBOX: process.getuid?.() === 0 ? '1' : (process.env.QTWEBENGINE_DISABLE_SANDBOX ?? '') },
    stdio: 'inherit',
  });
  process.exit(run.status ?? 1);
}

for (const f of [appBinary, path.join(bin, 'sing-box'), path.join(bin, 'footprint_bare_window'), path.join(bin, 'footprint_frame_watch')]) {
  if (!existsSync(f)) {
    console.error(`${f} is missing: run scripts/build.sh first`);
    process.exit(1);
  }
}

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

function memory(root) {
  let app = 0;
  let engine = 0;
  for (const s of tree(root)) {
    if (isEngine(s)) engine += pssKiB(s.pid);
    else app += pssKiB(s.pid);
  }
  return { app: app / 1024, engine: engine / 1024 };
}

/** CPU of the tree over `seconds`, as a share of one core in percent (engine apart). */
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
  const byProcess = {};
  for (const [pid, s] of after) {
    const used = (s.ticks - (before.get(pid)?.ticks ?? 0)) / CLK_TCK;
    if (isEngine(s)) engine += used;
    else app += used;
    const name = `${s.comm}:${pid}`;
    byProcess[name] = Number(((100 * used) / wall).toFixed(2));
  }
  return { app: (100 * app) / wall, engine: (100 * engine) / wall, byProcess };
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
 * two cards, a dock) and talks to the host over the web channel once.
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
new QWebChannel(qt.webChannelTransport, (ch) => { ch.objects.host.invoke('get_app_version', '{}', () => undefined); });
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

async function stopChild(child) {
  if (!child) return;
  child.stopping = true;
  await Promise.race([stop(child), sleep(10_000).then(() => child.kill('SIGKILL'))]);
}

function appEnvironment(env, runDir, devtoolsPort) {
  return {
    ...env,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtoolsPort}`,
    XDG_CONFIG_HOME: path.join(runDir, 'config'),
    XDG_DATA_HOME: path.join(runDir, 'data'),
    XDG_RUNTIME_DIR: runDir,
  };
}

const bareArgs = (pageDir, runDir, env) => [pageDir, path.join(runDir, 'profile'), path.join(env.XDG_CACHE_HOME, 'bare-footprint')];

/** A start that is not counted: it fills the shared cache folder. */
async function warmUp(which, env, pageDir, runDir) {
  const child =
    which === 'app'
      ? spawnLogged(appBinary, [], { cwd: runDir, env: appEnvironment(env, runDir, await freePort()) }, 'tavrix')
      : spawnLogged(path.join(bin, 'footprint_bare_window'), bareArgs(pageDir, runDir, env), { cwd: runDir, env, stdin: 'pipe' }, 'bare window');
  await sleep(PSS_AT_MS);
  await stopChild(child);
}

/** Waits until REST_FROM_MS after `start` (a process.hrtime.bigint()). */
async function restUntil(start) {
  const past = Number(process.hrtime.bigint() - start) / 1e6;
  if (past < REST_FROM_MS) await sleep(REST_FROM_MS - past);
}

async function runApp(env, subUrl, runDir) {
  const devtoolsPort = await freePort();
  const appEnv = appEnvironment(env, runDir, devtoolsPort);
  const watching = await watchScreen(env);
  const start = process.hrtime.bigint();
  const child = spawnLogged(appBinary, [], { cwd: runDir, env: appEnv }, 'tavrix');
  const result = {};
  let browser;
  try {
    await sleep(PSS_AT_MS);
    result.pss = memory(child.pid);
    Object.assign(result, paintTimes(await watching.result, start));
    await waitForDevtools(devtoolsPort, child);

    await restUntil(start);
    result.cpuIdle = await idleCpu(child.pid, IDLE_S);

    // Import the local subscription and connect, then leave the page alone.
    browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${devtoolsPort}`, defaultViewport: null });
    const target = await browser.waitForTarget((tg) => tg.url().startsWith('tavrix://localhost/index.html'));
    const page = await target.page();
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
    result.cpuConnectedShown = await idleCpu(child.pid, IDLE_S);

    browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${devtoolsPort}`, defaultViewport: null });
    const again = await (await browser.waitForTarget((tg) => tg.url().startsWith('tavrix://localhost/index.html'))).page();
    await again.evaluate(() => window.__TAVRIX__.invoke('plugin:window|hide', { label: 'main' }));
    result.hiddenVisibility = await again.evaluate(() => document.visibilityState);
    await browser.disconnect();
    browser = undefined;
    await sleep(2_000);
    result.cpuConnectedHidden = await idleCpu(child.pid, IDLE_S);
  } catch (e) {
    log(`application run failed: ${e.message}\n${child.output().slice(-3000)}`);
    result.failed = true;
  } finally {
    if (browser) await browser.disconnect().catch(() => undefined);
    await stopChild(child);
  }
  return result;
}

async function runBare(env, pageDir, runDir) {
  const watching = await watchScreen(env);
  const start = process.hrtime.bigint();
  const child = spawnLogged(path.join(bin, 'footprint_bare_window'), bareArgs(pageDir, runDir, env), { cwd: runDir, env, stdin: 'pipe' }, 'bare window');
  const result = {};
  try {
    await sleep(PSS_AT_MS);
    result.pss = memory(child.pid);
    Object.assign(result, paintTimes(await watching.result, start));
    await restUntil(start);
    result.cpuIdle = await idleCpu(child.pid, IDLE_S);
    child.stdin.write('hide\n');
    await sleep(2_000);
    result.cpuHidden = await idleCpu(child.pid, IDLE_S);
  } catch (e) {
    log(`bare run failed: ${e.message}\n${child.output().slice(-3000)}`);
    result.failed = true;
  } finally {
    await stopChild(child);
  }
  return result;
}

const median = (xs) => {
  const v = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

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
  const subUrl = `http://127.0.0.1:${server.address().port}/sub`;
  const apps = [];
  const bares = [];
  log(`${RUNS} run(s) of each, ${IDLE_S} s per idle measurement`);
  for (const which of ['app', 'bare']) {
    const warmDir = path.join(tmp, `warm-${which}`);
    mkdirSync(warmDir);
    log(`warm-up: ${which}`);
    await warmUp(which, env, pageDir, warmDir);
  }
  for (let i = 0; i < RUNS; i += 1) {
    const appDir = path.join(tmp, `app-${i}`);
    const bareDir = path.join(tmp, `bare-${i}`);
    mkdirSync(appDir);
    mkdirSync(bareDir);
    // Alternated, and which goes first alternates too.
    const order = i % 2 === 0 ? ['app', 'bare'] : ['bare', 'app'];
    for (const which of order) {
      log(`run ${i + 1}: ${which}`);
      if (which === 'app') apps.push(await runApp(env, subUrl, appDir));
      else bares.push(await runBare(env, pageDir, bareDir));
      await sleep(1_000);
    }
  }

  const m = (rows, pick) => median(rows.filter((r) => !r.failed).map(pick));
  const fmt = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : 'n/a');
  const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? `${(a / b).toFixed(2)}x` : 'n/a');
  const appFirst = m(apps, (r) => r.firstContent);
  const bareFirst = m(bares, (r) => r.firstContent);
  const appDrawn = m(apps, (r) => r.fullyDrawn);
  const bareDrawn = m(bares, (r) => r.fullyDrawn);
  const appPss = m(apps, (r) => r.pss.app);
  const barePss = m(bares, (r) => r.pss.app);
  const bareIdle = m(bares, (r) => r.cpuIdle.app);
  const bareHidden = m(bares, (r) => r.cpuHidden.app);
  const rows = [
    ['start to first content (ms)', fmt(appFirst, 0), fmt(bareFirst, 0), ratio(appFirst, bareFirst), '<= 1.10x'],
    ['start to fully drawn (ms)', fmt(appDrawn, 0), fmt(bareDrawn, 0), ratio(appDrawn, bareDrawn), '<= 1.15x'],
    ['PSS 5 s after start (MiB)', fmt(appPss), fmt(barePss), `${ratio(appPss, barePss)} (+${fmt(appPss - barePss)} MiB)`, '<= bare + 40 MiB'],
    ['CPU idle, not connected (% core)', fmt(m(apps, (r) => r.cpuIdle.app), 2), fmt(bareIdle, 2), ratio(m(apps, (r) => r.cpuIdle.app), bareIdle), '< 0.3 %'],
    ['CPU idle, connected, shown (% core)', fmt(m(apps, (r) => r.cpuConnectedShown?.app), 2), fmt(bareIdle, 2), ratio(m(apps, (r) => r.cpuConnectedShown?.app), bareIdle), '< 0.5 %'],
    ['CPU idle, connected, hidden (% core)', fmt(m(apps, (r) => r.cpuConnectedHidden?.app), 2), fmt(bareHidden, 2), ratio(m(apps, (r) => r.cpuConnectedHidden?.app), bareHidden), '< 0.3 %'],
    ['  engine apart: CPU connected shown / hidden (% core)', `${fmt(m(apps, (r) => r.cpuConnectedShown?.engine), 2)} / ${fmt(m(apps, (r) => r.cpuConnectedHidden?.engine), 2)}`, '', '', ''],
  ];
  console.log(`\nFootprint: application vs bare web-view window, medians of ${RUNS} run(s) each (${apps.filter((r) => r.failed).length} application and ${bares.filter((r) => r.failed).length} bare run(s) failed), idle ${IDLE_S} s`);
  const widths = [0, 1, 2, 3, 4].map((c) => Math.max(...[['figure', 'application', 'bare', 'ratio', 'goal'], ...rows].map((r) => String(r[c]).length)));
  for (const r of [['figure', 'application', 'bare', 'ratio', 'goal'], ...rows]) console.log(r.map((v, c) => String(v).padEnd(widths[c])).join('  '));
  const hidden = [...new Set(apps.map((r) => r.hiddenVisibility).filter(Boolean))];
  if (hidden.length) console.log(`page visibility of the hidden main window: ${hidden.join(', ')}`);
  if (process.env.TAVRIX_BENCH_DEBUG === '1') console.log(JSON.stringify({ apps, bares }, null, 1));
} finally {
  await stopChild(trayer);
  await stopChild(xvfb);
  await new Promise((r) => server.close(r));
  await rm(tmp, { recursive: true, force: true });
}
