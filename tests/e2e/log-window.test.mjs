// End to end: the log window of the built application while it is connected to the stand-in
// engine. A subscription is imported and connected, the log window is opened from the main page
// (create_window with its label and tag), lines the engine logs for a proxied request appear in
// it through the control interface's log stream, and its configuration tab shows the
// configuration the engine runs on.
//
// The engine's control and proxy ports are fixed (9191, 6789), so the test runs in a network
// namespace of its own with nothing but loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { importSubscription, launchApp, mainWindow, stop } from './support.mjs';

const thisFile = fileURLToPath(import.meta.url);
const PROXY_PORT = 6789;

function canUnshare() {
  return spawnSync('unshare', ['-n', '--', 'true']).status === 0;
}

/** A GET of `url` sent to the HTTP proxy on 127.0.0.1:`proxyPort`. */
function getThroughProxy(proxyPort, url) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: proxyPort, method: 'GET', path: url, headers: { host: new URL(url).host } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

if (process.env.TAVRIX_E2E_NETNS !== '1') {
  test('log window (in a loopback-only network namespace)', { skip: !canUnshare() && 'cannot create a network namespace here' }, () => {
    const env = { ...process.env, TAVRIX_E2E_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync(
      'unshare',
      ['-n', '--', 'sh', '-c', 'ip link set lo up && exec "$0" --test --test-reporter=spec "$1"', process.execPath, thisFile],
      { env, encoding: 'utf8', timeout: 170_000 },
    );
    assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
  });
} else {
  test('the log window shows the engine log and the effective configuration while connected', { timeout: 150_000 }, async (t) => {
    const server = http.createServer((req, res) => {
      if (req.url === '/sub') {
        res.setHeader('content-type', 'application/json');
        res.end(JSON.stringify({ outbounds: [{ tag: 'Local node', type: 'shadowsocks', server: '127.0.0.1', server_port: 8388, method: 'aes-128-gcm', password: 'x' }] }));
      } else res.end('hello');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => new Promise((resolve) => server.close(resolve)));
    const base = `http://127.0.0.1:${server.address().port}`;

    const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-log-'));
    t.after(() => rm(tmp, { recursive: true, force: true }));
    const app = await launchApp(tmp);
    const { child } = app;
    t.after(async () => {
      await stop(child);
      // The application does not yet end its engine when it is ended by a signal: end the
      // engine it spawned, by its process id, if it is still there.
      for (const m of app.output.matchAll(/\[sing-box\] spawned pid=(\d+)/g)) {
        try {
          process.kill(Number(m[1]), 'SIGKILL');
        } catch {
          // already gone
        }
      }
    });
    const main = await mainWindow(app);
    const browser = main.browser();
    t.after(() => browser.disconnect());

    try {
      // Import and connect.
      await main.waitForSelector('.tavrix-dock', { timeout: 30_000 });
      await importSubscription(main, `${base}/sub`);
      await main.click('.tavrix-dock button[data-screen="home"]');
      await main.waitForSelector('[data-subscription-current]');
      await main.click('[data-tile]');
      await main.waitForSelector('.tavrix-home[data-phase="on"]', { timeout: 30_000 });

      // Open the log window as the tray and the developer options do.
      await main.evaluate(() => window.__TAVRIX__.invoke('create_window', { label: 'sing-box-log', windowTag: 'sing-box-log', title: 'Log' }));
      const log = await (await browser.waitForTarget((tg) => tg.url().includes('windowTag=sing-box-log'))).page();
      const errors = [];
      log.on('console', (m) => {
        if (m.type() === 'error') errors.push(m.text());
      });
      await log.waitForSelector('[data-log-tab="logs"][data-active="true"]', { timeout: 30_000 });

      // A request through the engine makes it log; the lines arrive through its log stream.
      // (The stream may open a moment after the window does: ask until a line shows.)
      const shown = () => log.$$eval('.tavrix-logrow-message', (els) => els.some((e) => /inbound connection/.test(e.textContent)));
      const proxied = await getThroughProxy(PROXY_PORT, `${base}/hello`);
      for (let i = 0; i < 60 && !(await shown()); i += 1) {
        await getThroughProxy(PROXY_PORT, `${base}/hello`);
        await new Promise((r) => setTimeout(r, 500));
      }
      assert.ok(await shown(), 'a line of the engine log is shown');
      assert.deepEqual(proxied, { status: 200, body: 'hello' });
      const row = await log.$eval('.tavrix-logrow', (e) => ({
        time: e.querySelector('.tavrix-logrow-time').textContent,
        message: e.querySelector('.tavrix-logrow-message').textContent,
      }));
      assert.match(row.time, /^\d\d:\d\d:\d\d$/);
      assert.match(row.message, /^\[(info|debug|warn|error|trace)\] /);

      if (process.env.TAVRIX_SHOT) await log.screenshot({ path: `${process.env.TAVRIX_SHOT}-logs.png` });
      // The filter narrows the rows to the matching ones and marks the match.
      await log.type('[data-log-filter]', 'INBOUND CONNECTION');
      await log.waitForFunction(() => document.querySelector('mark.tavrix-highlight')?.textContent.toLowerCase() === 'inbound connection');

      // The configuration tab shows the configuration the engine runs on.
      await log.click('[data-log-tab="config"]');
      await log.waitForSelector('[data-config-text]', { timeout: 30_000 });
      const config = JSON.parse(await log.$eval('[data-config-text]', (e) => e.textContent));
      assert.equal(config.experimental.clash_api.external_controller, '127.0.0.1:9191');
      assert.ok(config.inbounds.some((i) => i.type === 'mixed' && i.listen_port === PROXY_PORT));
      await log.click('[data-config-copy]');
      await log.waitForFunction(() => [...document.querySelectorAll('.tavrix-toast')].some((t) => t.textContent === 'Config copied to clipboard'), { timeout: 10_000 });
      if (process.env.TAVRIX_SHOT) await log.screenshot({ path: `${process.env.TAVRIX_SHOT}-config.png` });

      // The template tab holds the editor of the first mode.
      await log.click('[data-log-tab="config-template"]');
      await log.waitForSelector('[data-template-mode]');
      assert.equal(await log.$eval('[data-template-mode]', (e) => e.value), 'mixed');
      if (process.env.TAVRIX_SHOT) await log.screenshot({ path: `${process.env.TAVRIX_SHOT}-template.png` });
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|Fetch failed|Network speed/.test(e)), []);

      // Disconnect: the engine stops before the application is ended.
      await main.click('[data-tile]');
      await main.waitForSelector('.tavrix-home[data-phase="idle"]', { timeout: 30_000 });
    } catch (e) {
      e.message += `\n--- application output ---\n${app.output}`;
      throw e;
    }
  });
}
