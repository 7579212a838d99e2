// The log window under a flood: the stand-in engine sends 100,000 log lines at full speed on its
// log stream, and the log window of the built application reads, keeps and draws them. A
// measurement, not a test: prints the rows per second the window took in, the page's memory
// after the run, the rows in the page and the longest main-thread task.
//
//   node benchmarks/log_window/run.mjs [lines=100000]
//
// With TAVRIX_BENCH_DEBUG=1 it also prints the page's CPU profile by function and the long tasks.
//
// Needs build/bin/tavrix and build/bin/sing-box (scripts/build.sh) and the end-to-end test
// packages (tests/e2e, npm ci). The engine's control port is fixed (9191), so the run happens in
// a network namespace of its own with nothing but loopback.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const e2e = path.join(top, 'tests/e2e');
const { launchApp, mainWindow } = await import(path.join(e2e, 'support.mjs'));
const engineBinary = path.join(top, 'build/bin/sing-box');
const LINES = Number(process.argv[2] ?? 100_000);

if (process.env.TAVRIX_BENCH_NETNS !== '1') {
  const run = spawnSync('unshare', ['-n', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$1" "$2"', process.execPath, fileURLToPath(import.meta.url), String(LINES)], {
    env: { ...process.env, TAVRIX_BENCH_NETNS: '1', QTWEBENGINE_DISABLE_SANDBOX: process.getuid?.() === 0 ? '1' : (process.env.QTWEBENGINE_DISABLE_SANDBOX ?? '') },
    stdio: 'inherit',
  });
  process.exit(run.status ?? 1);
}

const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-bench-log-'));
const children = [];
let output = '';
try {
  const app = await launchApp(tmp, { onOutput: (d) => (output += d) });
  children.push(app.child);
  const main = await mainWindow(app);
  const browser = main.browser();
  await main.waitForSelector('.tavrix-dock', { timeout: 30_000 });
  await main.evaluate(() => window.__TAVRIX__.invoke('create_window', { label: 'sing-box-log', windowTag: 'sing-box-log', title: 'Log' }));
  const log = await (await browser.waitForTarget((t) => t.url().includes('windowTag=sing-box-log'))).page();
  await log.waitForSelector('[data-log-tab="logs"][data-active="true"]', { timeout: 30_000 });

  // Watch the page: long tasks, and when the first and the last line of the flood are drawn.
  await log.evaluate((n) => {
    const b = (window.__bench = { longest: 0, longTasks: 0, first: 0, last: 0, tasks: [] });
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        b.longest = Math.max(b.longest, e.duration);
        b.longTasks += 1;
        b.tasks.push([Math.round(e.startTime), Math.round(e.duration)]);
      }
    }).observe({ entryTypes: ['longtask'] });
    const last = `burst line ${n} of ${n}:`;
    new MutationObserver(() => {
      const rows = document.querySelectorAll('.tavrix-logrow-message');
      if (rows.length === 0) return;
      if (!b.first) b.first = performance.now();
      if (!b.last && rows[rows.length - 1].textContent.includes(last)) b.last = performance.now();
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  }, LINES);

  const prof = process.env.TAVRIX_BENCH_DEBUG ? await log.createCDPSession() : undefined;
  if (prof) {
    await prof.send('Profiler.enable');
    await prof.send('Profiler.start');
  }
  // The engine: control interface on 9191, no secret, the flood at the start of each log stream.
  const config = path.join(tmp, 'engine.json');
  await writeFile(
    config,
    JSON.stringify({
      log: { level: 'info' },
      inbounds: [{ type: 'mixed', tag: 'mixed', listen: '127.0.0.1', listen_port: 0 }],
      outbounds: [{ type: 'direct', tag: 'direct' }],
      experimental: { clash_api: { external_controller: '127.0.0.1:9191', secret: '' } },
    }),
  );
  const engine = spawn(engineBinary, ['run', '-c', config, '--disable-color'], {
    env: { ...process.env, TAVRIX_STANDIN_LOG_BURST: String(LINES) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.push(engine);
  let engineErr = '';
  engine.stderr.on('data', (d) => (engineErr += d));

  // The window opens its stream again within its pause (at most 10 s) once the engine listens.
  await log.waitForFunction(() => window.__bench.last > 0, { timeout: 120_000, polling: 250 });
  const b = await log.evaluate(() => window.__bench);
  if (prof) {
    const { profile } = await prof.send('Profiler.stop');
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    profile.samples.forEach((id, i) => {
      const n = byId.get(id);
      const key = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}:${n.callFrame.columnNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0));
    });
    console.log([...self.entries()].sort((a, c) => c[1] - a[1]).slice(0, 25).map(([k, v]) => `${(v / 1000).toFixed(0)}ms ${k}`).join('\n'));
  }
  const cdp = await log.createCDPSession();
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const drawn = await log.$$eval('.tavrix-logrow', (rows) => rows.length);
  const seconds = (b.last - b.first) / 1000;

  const mib = (bytes) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
  console.log(`log window, ${LINES.toLocaleString('en')} lines streamed at full speed from the stand-in engine`);
  console.log(`  rows taken in and shown:      ${Math.round(LINES / seconds).toLocaleString('en')} rows/s (${seconds.toFixed(2)} s from the first row drawn to the last)`);
  console.log(`  page memory after the run:    JS heap used ${mib(metrics.JSHeapUsedSize)} of ${mib(metrics.JSHeapTotalSize)}, ${metrics.Nodes} DOM nodes`);
  console.log(`  rows in the page:             ${drawn} (the newest 10,000 are kept)`);
  console.log(`  longest main-thread task:     ${b.longTasks === 0 ? 'none over 50 ms' : `${b.longest.toFixed(0)} ms (${b.longTasks} tasks over 50 ms)`}`);
  if (process.env.TAVRIX_BENCH_DEBUG) console.log(JSON.stringify({ first: b.first, last: b.last, tasks: b.tasks }));
  await browser.disconnect();
  if (engineErr.includes('FATAL')) console.log(engineErr);
} catch (e) {
  console.error(e);
  console.error(output.slice(-4000));
  process.exitCode = 1;
} finally {
  for (const c of children.reverse()) {
    if (c.exitCode === null && c.signalCode === null) {
      const gone = new Promise((r) => c.once('exit', r));
      c.kill('SIGKILL');
      await gone;
    }
  }
  await rm(tmp, { recursive: true, force: true });
}
