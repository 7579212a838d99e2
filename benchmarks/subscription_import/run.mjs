// A large subscription imported into the built application, and deleted again. A measurement,
// not a test: prints the body's size, how much the application process and the web engine's
// renderer grew while the import ran (the highest sample) and once it had ended, the import's
// time, and the size of the database file after the import and after the delete.
//
//   node benchmarks/subscription_import/run.mjs [megabytes=28]
//
// The goals it prints beside the figures: each process grows by at most twice the body during
// the import and is back within 10 % of its start afterwards; the delete gives the database's
// pages back.
//
// Needs build/bin/tavrix (scripts/build.sh) and the end-to-end test packages (tests/e2e, npm ci).
// The run happens in a network namespace of its own with nothing but loopback.
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const { launchApp, mainWindow, importSubscription } = await import(path.join(top, 'tests/e2e/support.mjs'));
const MEGABYTES = Number(process.argv[2] ?? 28);

if (process.env.TAVRIX_BENCH_NETNS !== '1') {
  const run = spawnSync('unshare', ['-n', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$1" "$2"', process.execPath, fileURLToPath(import.meta.url), String(MEGABYTES)], {
    env: { ...process.env, TAVRIX_BENCH_NETNS: '1', QTWEBENGINE_DISABLE_SANDBOX: process.getuid?.() === 0 ? '1' : (process.env.QTWEBENGINE_DISABLE_SANDBOX ?? '') },
    stdio: 'inherit',
  });
  process.exit(run.status ?? 1);
}

/** A subscription of about `mb` megabytes: one outbound per about 200 bytes. */
function bigSubscription(mb) {
  const outbounds = [];
  let size = 0;
  for (let i = 0; size < mb * 1024 * 1024; i += 1) {
    const o = { tag: `node-${i}-${'x'.repeat(64)}`, type: 'shadowsocks', server: `198.51.100.${i % 250}`, server_port: 8388 + (i % 1000), method: 'aes-128-gcm', password: `p${i}` };
    size += JSON.stringify(o).length + 1;
    outbounds.push(o);
  }
  return JSON.stringify({ outbounds });
}

function children() {
  const map = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!map.has(ppid)) map.set(ppid, []);
      map.get(ppid).push(Number(d));
    } catch {
      // gone
    }
  }
  return map;
}

/**
 * The web engine's processes of the application: every process below it (renderers are forked
 * from the engine's zygote and keep its command line, so they are not told apart by it; no proxy
 * engine runs during the benchmark).
 */
function renderers(appPid) {
  const tree = children();
  const out = [];
  const walk = (pid) => {
    for (const c of tree.get(pid) ?? []) {
      out.push(c);
      walk(c);
    }
  };
  walk(appPid);
  return out;
}

function pssKiB(pid) {
  try {
    return Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
}

const body = bigSubscription(MEGABYTES);
const server = http.createServer((req, res) => {
  res.setHeader('content-type', 'application/json');
  res.end(body);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/sub`;

const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-bench-import-'));
let app;
try {
  app = await launchApp(tmp);
  const main = await mainWindow(app);
  const browser = main.browser();
  await main.waitForSelector('.tavrix-dock', { timeout: 30_000 });
  await new Promise((r) => setTimeout(r, 5_000)); // start-up work settles
  const cdp = await main.createCDPSession();
  const gc = () => cdp.send('HeapProfiler.collectGarbage');
  const sample = () => ({ app: pssKiB(app.child.pid), renderer: renderers(app.child.pid).reduce((n, pid) => n + pssKiB(pid), 0) });
  await gc();
  const start = sample();

  const peak = { ...start };
  const sampler = setInterval(() => {
    const s = sample();
    peak.app = Math.max(peak.app, s.app);
    peak.renderer = Math.max(peak.renderer, s.renderer);
  }, 100);
  const began = Date.now();
  await importSubscription(main, url);
  const seconds = (Date.now() - began) / 1000;
  clearInterval(sampler);

  await new Promise((r) => setTimeout(r, 5_000));
  await gc();
  await new Promise((r) => setTimeout(r, 1_000));
  const after = sample();

  const dbFile = (() => {
    const find = (dir) => {
      for (const e of readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) {
          const f = find(p);
          if (f) return f;
        } else if (e.name === 'data.db') return p;
      }
      return undefined;
    };
    return find(tmp);
  })();
  const dbAfterImport = dbFile ? statSync(dbFile).size : 0;
  // The delete of the configuration screen: both rows, then the freed pages.
  await main.evaluate(async () => {
    const db = await window.__TAVRIX__.invoke('plugin:sql|load', { db: 'sqlite:data.db' });
    const rows = await window.__TAVRIX__.invoke('plugin:sql|select', { db, query: 'SELECT identifier FROM subscriptions', values: [] });
    for (const r of rows) {
      await window.__TAVRIX__.invoke('plugin:sql|execute', { db, query: 'DELETE FROM subscriptions WHERE identifier = ?', values: [r.identifier] });
      await window.__TAVRIX__.invoke('plugin:sql|execute', { db, query: 'DELETE FROM subscription_configs WHERE identifier = ?', values: [r.identifier] });
      await window.__TAVRIX__.invoke('plugin:sql|execute', { db, query: 'PRAGMA incremental_vacuum', values: [] });
    }
  });
  const dbAfterDelete = dbFile ? statSync(dbFile).size : 0;

  const mib = (kib) => (kib / 1024).toFixed(1);
  const bodyMiB = body.length / 1024 / 1024;
  const line = (name, s, p, a) => {
    const during = (p - s) / 1024;
    const left = (a - s) / Math.max(s, 1);
    console.log(
      `  ${name.padEnd(10)} start ${mib(s).padStart(6)} MiB, peak +${during.toFixed(1)} MiB (${(during / bodyMiB).toFixed(2)}x the body; goal <= 2x), ` +
        `after ${mib(a)} MiB (${(left * 100).toFixed(1)} % over the start; goal <= 10 %)`,
    );
  };
  console.log(`subscription import of ${bodyMiB.toFixed(1)} MiB (${(body.length / 1e6).toFixed(1)} MB) from a local server: ${seconds.toFixed(1)} s to the listed row`);
  console.log('PSS of the processes:');
  line('app', start.app, peak.app, after.app);
  line('web engine', start.renderer, peak.renderer, after.renderer);
  console.log(`database file: ${(dbAfterImport / 1024 / 1024).toFixed(1)} MiB after the import, ${(dbAfterDelete / 1024 / 1024).toFixed(2)} MiB after the delete`);
  await browser.disconnect();
} catch (e) {
  console.error(e);
  console.error(app?.output.slice(-4000));
  process.exitCode = 1;
} finally {
  if (app && app.child.exitCode === null && app.child.signalCode === null) {
    const gone = new Promise((r) => app.child.once('exit', r));
    app.child.kill('SIGTERM');
    await gone;
  }
  server.close();
  await rm(tmp, { recursive: true, force: true });
}
