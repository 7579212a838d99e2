// A large subscription imported into the built application, and deleted again. A measurement,
// not a test: prints the body's size, how much the application process and the web engine's
// renderer grew while the import ran (the highest sample) and once it had ended, the import's
// time, and the size of the database file after the import and after the delete.
//
//   node benchmarks/subscription_import/run.mjs [megabytes=28] [runs=3]
//
// Each run starts the application afresh and first imports a small subscription of a few
// bytes (then deleted), so that what the screens cost on their first showing (the configuration
// screen, the add dialog, the apply modal) is in the start figures and the growth measured is the
// large body's. The figures of every run are printed, then their
// medians with PASS or FAIL for each goal: each process grows by at most twice the body during
// the import and is back within 10 % of its start afterwards; the delete gives the database's
// pages back (the file is back within 1 MiB of its size before the import). The exit status is
// 0 when every goal passes on the medians, 2 when one fails, 1 when a run could not be made.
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
const RUNS = Math.max(1, Number(process.argv[3] ?? 3));

if (process.env.TAVRIX_BENCH_NETNS !== '1') {
  const run = spawnSync('unshare', ['-n', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$1" "$2" "$3"', process.execPath, fileURLToPath(import.meta.url), String(MEGABYTES), String(RUNS)], {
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
const small = JSON.stringify({ outbounds: [{ tag: 'warm-up', type: 'shadowsocks', server: '198.51.100.1', server_port: 8388, method: 'aes-128-gcm', password: 'p' }] });
const server = http.createServer((req, res) => {
  res.setHeader('content-type', 'application/json');
  res.end(req.url === '/small' ? small : body);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/sub`;
const smallUrl = `http://127.0.0.1:${server.address().port}/small`;

/** The delete of the configuration screen, for every subscription: both rows, then the freed pages. */
async function deleteAll(main) {
  await main.evaluate(async () => {
    const db = await window.__TAVRIX__.invoke('plugin:sql|load', { db: 'sqlite:data.db' });
    const rows = await window.__TAVRIX__.invoke('plugin:sql|select', { db, query: 'SELECT identifier FROM subscriptions', values: [] });
    for (const r of rows) {
      await window.__TAVRIX__.invoke('plugin:sql|execute', { db, query: 'DELETE FROM subscriptions WHERE identifier = ?', values: [r.identifier] });
      await window.__TAVRIX__.invoke('plugin:sql|execute', { db, query: 'DELETE FROM subscription_configs WHERE identifier = ?', values: [r.identifier] });
      await window.__TAVRIX__.invoke('plugin:sql|execute', { db, query: 'PRAGMA incremental_vacuum', values: [] });
    }
  });
}

const findDb = (dir) => {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      const f = findDb(p);
      if (f) return f;
    } else if (e.name === 'data.db') return p;
  }
  return undefined;
};

/** One run on a fresh application: sizes in KiB (processes) and bytes (database), time in s. */
async function measureOnce() {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-bench-import-'));
  let app;
  try {
    app = await launchApp(tmp);
    const main = await mainWindow(app);
    const browser = main.browser();
    await main.waitForSelector('.tavrix-dock', { timeout: 30_000 });
    await new Promise((r) => setTimeout(r, 3_000)); // start-up work settles
    await importSubscription(main, smallUrl);
    await deleteAll(main);
    await new Promise((r) => setTimeout(r, 3_000));
    const cdp = await main.createCDPSession();
    const gc = () => cdp.send('HeapProfiler.collectGarbage');
    const sample = () => ({ app: pssKiB(app.child.pid), renderer: renderers(app.child.pid).reduce((n, pid) => n + pssKiB(pid), 0) });
    await gc();
    const dbFile = findDb(tmp);
    const dbBefore = dbFile ? statSync(dbFile).size : 0;
    const start = sample();

    const peak = { ...start };
    const sampler = setInterval(() => {
      const s = sample();
      peak.app = Math.max(peak.app, s.app);
      peak.renderer = Math.max(peak.renderer, s.renderer);
    }, 50);
    const began = Date.now();
    await importSubscription(main, url);
    const seconds = (Date.now() - began) / 1000;
    clearInterval(sampler);

    await new Promise((r) => setTimeout(r, 5_000));
    await gc();
    await new Promise((r) => setTimeout(r, 1_000));
    const after = sample();

    const dbAfterImport = dbFile ? statSync(dbFile).size : 0;
    await deleteAll(main);
    const dbAfterDelete = dbFile ? statSync(dbFile).size : 0;
    await browser.disconnect();
    return { start, peak, after, seconds, dbBefore, dbAfterImport, dbAfterDelete };
  } catch (e) {
    console.error(app?.output.slice(-4000));
    throw e;
  } finally {
    if (app && app.child.exitCode === null && app.child.signalCode === null) {
      const gone = new Promise((r) => app.child.once('exit', r));
      app.child.kill('SIGTERM');
      await gone;
    }
    await rm(tmp, { recursive: true, force: true });
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const bodyMiB = body.length / 1024 / 1024;
const mib = (kib) => (kib / 1024).toFixed(1);
const figures = (r, name) => {
  const start = r.start[name];
  return { start, during: (r.peak[name] - start) / 1024 / bodyMiB, left: (r.after[name] - start) / Math.max(start, 1) };
};

const runs = [];
try {
  for (let i = 0; i < RUNS; i += 1) {
    const r = await measureOnce();
    runs.push(r);
    const app = figures(r, 'app');
    const web = figures(r, 'renderer');
    console.log(
      `run ${i + 1}: ${r.seconds.toFixed(1)} s; app start ${mib(app.start)} MiB, peak ${app.during.toFixed(2)}x the body, after ${(app.left * 100).toFixed(1)} %; ` +
        `web engine start ${mib(web.start)} MiB, peak ${web.during.toFixed(2)}x, after ${(web.left * 100).toFixed(1)} %; ` +
        `database ${(r.dbAfterImport / 1048576).toFixed(1)} -> ${(r.dbAfterDelete / 1048576).toFixed(2)} MiB (before the import ${(r.dbBefore / 1048576).toFixed(2)} MiB)`,
    );
  }
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  server.close();
}

if (runs.length === RUNS) {
  const verdicts = [];
  const goal = (text, value, ok) => {
    verdicts.push(ok);
    console.log(`  ${ok ? 'PASS' : 'FAIL'}  ${text}: ${value}`);
  };
  console.log(`subscription import of ${bodyMiB.toFixed(1)} MiB (${(body.length / 1e6).toFixed(1)} MB) from a local server, median of ${RUNS} run(s): ${median(runs.map((r) => r.seconds)).toFixed(1)} s to the listed row`);
  for (const [name, label] of [['app', 'app'], ['renderer', 'web engine']]) {
    const during = median(runs.map((r) => figures(r, name).during));
    const left = median(runs.map((r) => figures(r, name).left));
    goal(`${label} growth during the import <= 2x the body`, `${during.toFixed(2)}x (+${(during * bodyMiB).toFixed(1)} MiB)`, during <= 2);
    goal(`${label} after the import within 10 % of its start`, `${(left * 100).toFixed(1)} %`, left <= 0.1);
  }
  const dbLeft = median(runs.map((r) => r.dbAfterDelete - r.dbBefore));
  goal(
    'the delete gives the database pages back (within 1 MiB of the size before the import)',
    `${(median(runs.map((r) => r.dbAfterImport)) / 1048576).toFixed(1)} MiB after the import, ${(median(runs.map((r) => r.dbAfterDelete)) / 1048576).toFixed(2)} MiB after the delete`,
    dbLeft <= 1048576,
  );
  if (!process.exitCode) process.exitCode = verdicts.every(Boolean) ? 0 : 2;
}
