// End to end: the application is safe to leave running. Killed outright while connected in
// SystemProxy mode, it takes its engine with it, and the next start clears the system proxy it left
// on before the window shows and says "Not connected". A second start while it runs hands over and
// ends; one that cannot hand over is refused. SIGTERM and the page's process exit and restart run
// the quit routine (engine stopped, proxy cleared, closing lines, exit 0). A damaged data.db is set
// aside and the application starts with a new one.
//
// The engine's ports are fixed (9191, 6789): the whole file runs in a network namespace of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, readdir, readlink, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { appBinary, eventually, importSubscription, inOwnNetworkNamespace, launchApp, mainWindow } from './support.mjs';

const PROXY_PORT = 6789;
const engineBinary = path.join(path.dirname(appBinary), 'sing-box');

if (await inOwnNetworkNamespace(fileURLToPath(import.meta.url), 'safe exits in a network namespace of their own', 240_000)) {
  insideTests();
}

async function findFile(dir, name) {
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name === name) return path.join(entry.parentPath ?? entry.path, entry.name);
  }
  return undefined;
}

// Processes running the engine binary, with their parent's id.
async function engines() {
  const out = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if ((await readlink(`/proc/${name}/exe`)) !== engineBinary) continue;
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z') continue;
      out.push({ pid: Number(name), ppid: Number(fields[1]) });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return out;
}

// Running copies of the application started in `dir`.
async function copiesIn(dir) {
  const out = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if ((await readlink(`/proc/${name}/exe`)) !== appBinary || (await readlink(`/proc/${name}/cwd`)) !== dir) continue;
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function portAccepts(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

function exitOf(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

function insideTests() {
  test('kill -KILL while connected, start again, second starts, SIGTERM, process exit and restart, damaged database', { timeout: 220_000 }, async (t) => {
    const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-safe-'));
    const server = http.createServer((req, res) => {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ outbounds: [{ tag: 'Local node', type: 'shadowsocks', server: '127.0.0.1', server_port: 8388, method: 'aes-128-gcm', password: 'x' }] }));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const runs = [];
    let output = '';
    t.after(async () => {
      for (const run of runs) {
        if (run.browser) await run.browser.disconnect().catch(() => {});
        if (run.child.exitCode === null && run.child.signalCode === null) run.child.kill('SIGKILL');
      }
      for (const pid of await copiesIn(tmp)) process.kill(pid, 'SIGKILL');  // a restarted copy
      for (const e of await engines()) if (runs.some((r) => r.child.pid === e.ppid)) process.kill(e.pid, 'SIGKILL');
      await new Promise((resolve) => server.close(resolve));
      await rm(tmp, { recursive: true, force: true });
    });

    // Starts the application and opens its page; `run.output` collects its output.
    async function start(label) {
      const run = await launchApp(tmp, { onOutput: (d) => (output += `[${label}] ${d}`) });
      runs.push(run);
      run.page = await mainWindow(run);
      run.browser = run.page.browser();
      await run.page.waitForSelector('.tavrix-dock');
      return run;
    }
    async function connect(page) {
      await page.click('.tavrix-dock button[data-screen="home"]');
      await page.waitForSelector('[data-subscription-current]');
      await page.click('[data-tile]');
      await page.waitForSelector('.tavrix-home[data-phase="on"]', { timeout: 30_000 });
    }
    async function proxyState() {
      const file = await findFile(tmp, 'system-proxy.json');
      assert.ok(file, 'system-proxy.json was written');
      const lan = JSON.parse(await readFile(file, 'utf8')).lan;
      return { on: (lan.flags & 2) === 2, server: lan.proxy_server };
    }
    const statusText = (page) => page.$eval('[data-status-text]', (e) => e.textContent);
    // Starts a later copy that is expected to end by itself; answers its exit and output.
    async function laterStart(args) {
      const later = await launchApp(tmp, { args });
      const timer = setTimeout(() => later.child.kill('SIGKILL'), 30_000);
      const end = await exitOf(later.child);
      clearTimeout(timer);
      return { ...end, output: later.output };
    }

    try {
      // 1. Import a subscription and connect in SystemProxy mode.
      const first = await start('first');
      await importSubscription(first.page, `http://127.0.0.1:${server.address().port}/sub`);
      await connect(first.page);
      assert.deepEqual(await proxyState(), { on: true, server: `127.0.0.1:${PROXY_PORT}` });
      const engine = (await engines()).find((e) => e.ppid === first.child.pid);
      assert.ok(engine, 'the engine runs as a child of the application');

      // 2. kill -KILL: no clean-up runs, but the engine dies with the application.
      await first.browser.disconnect();
      first.browser = undefined;
      first.child.kill('SIGKILL');
      await exitOf(first.child);
      await eventually(async () => ((await engines()).some((e) => e.pid === engine.pid) ? undefined : true), 'the engine to end', 100);
      assert.equal(await portAccepts(PROXY_PORT), false);
      assert.equal((await proxyState()).on, true, 'the killed run left the system proxy on');

      // 3. The next start clears it before the window shows, and says so truthfully.
      const second = await start('second');
      assert.equal((await proxyState()).on, false);
      const cleared = second.output.indexOf('[sysproxy-mark] System proxy left by an earlier run unset at start');
      const shown = second.output.indexOf('[startup] window visible=');
      assert.ok(cleared >= 0, 'the start logs the repair');
      assert.ok(shown > cleared, 'the proxy is cleared before the window shows');
      await second.page.click('.tavrix-dock button[data-screen="home"]');
      await second.page.waitForSelector('.tavrix-home[data-phase="idle"]');
      assert.match(await statusText(second.page), /^not connected$/i);
      assert.deepEqual((await engines()).filter((e) => e.ppid === second.child.pid), []);

      // 4. Later starts: one hands over and ends with 0; one whose arguments are too long to hand
      // over is refused with a message and a non-zero code.
      const handed = await laterStart(['--silent']);
      assert.equal(handed.code, 0, handed.output);
      const refused = await laterStart([`tavrix://${'x'.repeat(70 * 1024)}`]);
      assert.notEqual(refused.code, 0, refused.output);
      assert.match(refused.output, /already running.*too long to hand over/);
      assert.equal(second.child.exitCode, null, 'the running copy still runs');

      // 5. SIGTERM while connected: the quit routine, exit 0, nothing left behind.
      await connect(second.page);
      assert.equal((await proxyState()).on, true);
      await second.browser.disconnect();
      second.browser = undefined;
      second.child.kill('SIGTERM');
      const ended = await exitOf(second.child);
      assert.deepEqual(ended, { code: 0, signal: null });
      for (const line of ['[exit] SIGTERM: quitting', 'Quitting application...', 'Proxy stopped successfully.', 'Application stopped successfully.'])
        assert.ok(second.output.includes(line), `missing: ${line}`);
      assert.equal((await proxyState()).on, false);
      assert.deepEqual((await engines()).filter((e) => e.ppid === second.child.pid), []);
      assert.equal(await findFile(tmp, 'system-proxy-owned.json'), undefined, 'the mark is gone');

      // 6. The page's process exit while connected: the same quit routine.
      const fourth = await start('fourth');
      await connect(fourth.page);
      assert.equal((await proxyState()).on, true);
      const fourthEngine = (await engines()).find((e) => e.ppid === fourth.child.pid);
      assert.ok(fourthEngine);
      await fourth.page.evaluate(() => window.__TAVRIX__.invoke('plugin:process|exit', { code: 0 })).catch(() => {});
      await fourth.browser.disconnect().catch(() => {});
      fourth.browser = undefined;
      assert.deepEqual(await exitOf(fourth.child), { code: 0, signal: null });
      for (const line of ['[exit] process exit: quitting', 'Application stopped successfully.'])
        assert.ok(fourth.output.includes(line), `missing: ${line}`);
      assert.equal((await proxyState()).on, false);
      assert.equal((await engines()).some((e) => e.pid === fourthEngine.pid), false, 'the engine was stopped');

      // 7. The page's process restart: the quit routine, then a new copy of the application.
      const fifth = await start('fifth');
      await fifth.page.evaluate(() => window.__TAVRIX__.invoke('plugin:process|restart')).catch(() => {});
      await fifth.browser.disconnect().catch(() => {});
      fifth.browser = undefined;
      assert.deepEqual(await exitOf(fifth.child), { code: 0, signal: null });
      for (const line of ['[exit] process restart: quitting', 'Application stopped successfully.'])
        assert.ok(fifth.output.includes(line), `missing: ${line}`);
      const restarted = await eventually(async () => (await copiesIn(tmp)).find((pid) => pid !== fifth.child.pid), 'the new copy', 100);
      process.kill(restarted, 'SIGTERM');
      await eventually(async () => ((await copiesIn(tmp)).includes(restarted) ? undefined : true), 'the new copy to end', 150);

      // 8. A damaged database is set aside; the application starts with a new one.
      const db = await findFile(tmp, 'data.db');
      assert.ok(db);
      await writeFile(db, Buffer.alloc(8192, 0x5a));
      const third = await start('third');
      assert.match(third.output, /\[database\] .*data\.db is damaged .*moved it to .*data\.db\.invalid-\d+/);
      assert.ok(third.output.includes("[database] told the user that the damaged database was kept at"));
      const kept = (await readdir(path.dirname(db))).filter((n) => /^data\.db\.invalid-\d+$/.test(n));
      assert.equal(kept.length, 1);
      await third.page.click('.tavrix-dock button[data-screen="home"]');
      assert.match(await statusText(third.page), /^not connected$/i);
      await third.browser.disconnect();
      third.browser = undefined;
      third.child.kill('SIGTERM');
      assert.deepEqual(await exitOf(third.child), { code: 0, signal: null });

      // 9. A database whose recorded migration differs from ours is not damaged: it is kept as it
      // is and the start ends with the build's failure text and code 101.
      execFileSync('sqlite3', [db, 'UPDATE _tavrix_migrations SET checksum = zeroblob(32)']);
      const mismatched = await laterStart([]);
      assert.equal(mismatched.code, 101, mismatched.output);
      assert.match(mismatched.output, /building the application failed: .*migrat/i);
      assert.equal((await readdir(path.dirname(db))).filter((n) => /^data\.db\.invalid-\d+$/.test(n)).length, 1);
    } catch (e) {
      e.message += `\n--- application output ---\n${output}`;
      throw e;
    }
  });
}
