// End to end: the engine's control-interface streams in the built application, connected to the
// stand-in engine.
//  - A closed log window leaves none of its streams behind: the engine's count of control
//    connections goes back to what it was before the window opened, round after round.
//  - The home rates follow a download again after the rule mode was switched while connected
//    (the switch reloads the engine, which ends the old run's traffic stream).
//
// The engine's control and proxy ports are fixed (9191, 6789): the file runs itself again inside a
// network namespace of its own, where the connection count (/proc/net/tcp) is this test's alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, importSubscription, inOwnNetworkNamespace, launchApp, mainWindow, stop } from './support.mjs';

const CONTROL_PORT = 9191;
const PROXY_PORT = 6789;

/** Connections the engine has accepted on its control port and that are still established. */
async function controlConnections() {
  let n = 0;
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    const text = await readFile(file, 'utf8').catch(() => '');
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 4) continue;
      const localPort = parseInt(f[1].split(':')[1], 16);
      if (localPort === CONTROL_PORT && f[3] === '01') n += 1;
    }
  }
  return n;
}

/** A local subscription server, and a download that sends `rate` bytes a second until stopped. */
async function localServer(t) {
  const server = http.createServer((req, res) => {
    if (req.url === '/sub') {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ outbounds: [{ tag: 'Local node', type: 'shadowsocks', server: '127.0.0.1', server_port: 8388, method: 'aes-128-gcm', password: 'x' }] }));
      return;
    }
    // /stream: 64 KiB every 50 ms (about 1.25 MiB/s) until the client goes.
    res.setHeader('content-type', 'application/octet-stream');
    const piece = Buffer.alloc(64 * 1024, 0x61);
    const timer = setInterval(() => res.write(piece), 50);
    res.on('close', () => clearInterval(timer));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  });
  return `http://127.0.0.1:${server.address().port}`;
}

/** A download through the engine's HTTP proxy; answers the function that ends it. */
function downloadThroughProxy(url) {
  const req = http.request({ host: '127.0.0.1', port: PROXY_PORT, method: 'GET', path: url, headers: { host: new URL(url).host } }, (res) => res.resume());
  req.on('error', () => undefined);
  req.end();
  return () => req.destroy();
}

/** Starts the application, imports the local subscription and connects from the home screen. */
async function connected(t, base, name) {
  const tmp = await mkdtemp(path.join(os.tmpdir(), `tavrix-e2e-${name}-`));
  t.after(() => rm(tmp, { recursive: true, force: true }));
  const app = await launchApp(tmp);
  t.after(() => stop(app.child));
  const main = await mainWindow(app);
  const browser = main.browser();
  t.after(() => browser.disconnect());
  main.on('console', (m) => {
    if (m.type() === 'error') app.output += `[page] ${m.text()}\n`;
  });
  await main.waitForSelector('.tavrix-dock', { timeout: 30_000 });
  await importSubscription(main, `${base}/sub`);
  await main.click('.tavrix-dock button[data-screen="home"]');
  await main.waitForSelector('[data-subscription-current]');
  await main.click('[data-tile]');
  await main.waitForSelector('.tavrix-home[data-phase="on"]', { timeout: 30_000 });
  return { app, main, browser };
}

/** Waits until `probe` answers true, polling every 200 ms for at most `ms`; answers the last value. */
async function within(ms, probe) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got.ok || Date.now() > end) return got;
    await new Promise((r) => setTimeout(r, 200));
  }
}

if (await inOwnNetworkNamespace(fileURLToPath(import.meta.url), 'control streams in a network namespace of their own', 400_000)) {
  test('closing the log window ends its engine streams: the control connections return to the baseline', { timeout: 180_000 }, async (t) => {
    const base = await localServer(t);
    const { app, main, browser } = await connected(t, base, 'streams-log');
    try {
      // The main window's own traffic stream is open; short requests have settled.
      await new Promise((r) => setTimeout(r, 3_000));
      const baseline = await controlConnections();
      const seen = [baseline];
      for (let round = 1; round <= 3; round += 1) {
        await main.evaluate(() => window.__TAVRIX__.invoke('create_window', { label: 'sing-box-log', windowTag: 'sing-box-log', title: 'Log' }));
        const target = await browser.waitForTarget((tg) => tg.url().includes('windowTag=sing-box-log'));
        const log = await target.page();
        await log.waitForSelector('[data-log-tab="logs"][data-active="true"]', { timeout: 30_000 });
        // Its streams are open: the log and the traffic (the engine answers both at once).
        const open = await within(15_000, async () => {
          const n = await controlConnections();
          return { ok: n >= baseline + 2, n };
        });
        assert.ok(open.ok, `round ${round}: the log window's streams did not open (${open.n} connections, baseline ${baseline})`);
        seen.push(open.n);
        const closed = new Promise((resolve) => browser.once('targetdestroyed', resolve));
        await log.evaluate(() => window.close());
        await closed;
        const back = await within(10_000, async () => {
          const n = await controlConnections();
          return { ok: n <= baseline, n };
        });
        seen.push(back.n);
        assert.ok(back.ok, `round ${round}: ${back.n} control connections after the log window closed, baseline ${baseline} (counts so far: ${seen.join(' → ')})`);
      }
    } catch (e) {
      e.message += `\n--- application output ---\n${app.output}`;
      throw e;
    }
  });

  test('the home rates follow a download again after the rule mode was switched while connected', { timeout: 180_000 }, async (t) => {
    const base = await localServer(t);
    const { app, main } = await connected(t, base, 'streams-rates');
    const down = () => main.$eval('[data-rate="down"]', (e) => e.textContent);
    const moving = async () => {
      const text = await down();
      return { ok: /[KM]B\/s$/.test(text) && !/^↓ 0\.0 /.test(text), text };
    };
    try {
      let end = downloadThroughProxy(`${base}/stream`);
      const before = await within(20_000, moving);
      assert.ok(before.ok, `the rates did not follow the download before the switch: ${before.text}`);
      end();

      // Switch the rule mode: the configuration is rebuilt and the engine reloaded.
      const mode = await main.$eval('.tavrix-home-mode[data-active="false"]', (e) => e.getAttribute('data-mode'));
      await main.click(`.tavrix-home-mode[data-mode="${mode}"]`);
      await main.waitForSelector(`.tavrix-home-mode[data-mode="${mode}"][data-active="true"]`);
      await eventually(async () => ((await main.$('.tavrix-home[data-phase="on"]')) ? true : undefined), 'the reconnect', 300);
      // The reload has ended (the connection is back on); the download goes through the new run.
      await new Promise((r) => setTimeout(r, 2_500));
      end = downloadThroughProxy(`${base}/stream`);
      const after = await within(20_000, moving);
      end();
      assert.ok(after.ok, `the rates stayed at ${after.text} during a download after the rule-mode switch`);
    } catch (e) {
      e.message += `\n--- application output ---\n${app.output}`;
      throw e;
    }
  });
}
