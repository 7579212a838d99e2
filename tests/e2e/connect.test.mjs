// End to end: the main road in the built application with the stand-in engine. A subscription is
// imported from a local HTTP server through the configuration screen, the home screen connects
// in SystemProxy mode (after the repair dialog has named the holders of the proxy port and of the
// control port), a request through the engine's mixed inbound reaches the local server, the
// system proxy stand-in points at the inbound, and a disconnect clears it.
//
// The engine's control port and proxy port are fixed (9191, 6789), so the whole test runs inside a
// network namespace of its own: this file starts itself again under `unshare`, with nothing but a
// private loopback, and the application, the engine and the local servers all live in there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { realpathSync } from 'node:fs';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { importSubscription, launchApp, mainWindow, stop } from './support.mjs';

const INSIDE = process.env.TAVRIX_E2E_NETNS === '1';
const PROXY_PORT = 6789;
const CONTROL_PORT = 9191;

function withoutRunnerContext(env) {
  const copy = { ...env };
  delete copy.NODE_TEST_CONTEXT;
  return copy;
}

function unshareArgs() {
  return process.getuid?.() === 0 ? ['-n'] : ['-r', '-n'];
}

if (!INSIDE) {
  const probe = spawnSync('unshare', [...unshareArgs(), 'ip', 'link', 'set', 'lo', 'up'], { encoding: 'utf8' });
  const why = probe.error ? probe.error.message : probe.status !== 0 ? probe.stderr.trim() : undefined;
  test('connect road in a network namespace of its own', { skip: why && `no network namespace: ${why}`, timeout: 180_000 }, async () => {
    const self = fileURLToPath(import.meta.url);
    const child = spawn('unshare', [...unshareArgs(), 'sh', '-c', 'ip link set lo up && exec "$0" --test --test-reporter=spec "$1"', process.execPath, self], {
      // A fresh test run: without the outer runner's context its report is the plain one.
      env: { ...withoutRunnerContext(process.env), TAVRIX_E2E_NETNS: '1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const code = await new Promise((resolve) => child.once('exit', (c, s) => resolve(c ?? s)));
    assert.equal(code, 0, out);
  });
} else {
  insideTests();
}

/** A GET of `url` sent to the HTTP proxy on 127.0.0.1:`proxyPort` (absolute-form request). */
function getThroughProxy(proxyPort, url) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: proxyPort, method: 'GET', path: url, headers: { host: new URL(url).host } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function findFile(dir, name) {
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name === name) return path.join(entry.parentPath ?? entry.path, entry.name);
  }
  return undefined;
}

function insideTests() {
  test('import, connect in SystemProxy mode, proxy a request, disconnect', { timeout: 150_000 }, async (t) => {
    const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-connect-'));
    let app;
    let browser;
    const hits = [];
    const server = http.createServer((req, res) => {
      hits.push(req.url);
      if (req.url === '/sub') {
        res.setHeader('content-type', 'application/json');
        res.setHeader('subscription-userinfo', 'upload=0; download=1048576; total=10737418240; expire=4102444800');
        res.end(JSON.stringify({ outbounds: [{ tag: 'Local node', type: 'shadowsocks', server: '127.0.0.1', server_port: 8388, method: 'aes-128-gcm', password: 'x' }] }));
      } else {
        res.setHeader('content-type', 'text/plain');
        res.end('hello through the proxy');
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const base = `http://127.0.0.1:${server.address().port}`;

    t.after(async () => {
      if (browser) await browser.disconnect();
      await stop(app?.child);
      await new Promise((resolve) => server.close(resolve));
      await rm(tmp, { recursive: true, force: true });
    });

    app = await launchApp(tmp);
    t.after(() => {
      if (process.exitCode) console.log(app.output);
    });
    const page = await mainWindow(app);
    browser = page.browser();
    page.on('console', (m) => {
      if (m.type() === 'error') app.output += `[page] ${m.text()}\n`;
    });
    await page.waitForSelector('.tavrix-dock');

    try {
      // Import from the local server through the configuration screen.
      await importSubscription(page, `${base}/sub`);
      assert.ok(hits.includes('/sub'));

      // Connect from the home screen.
      await page.click('.tavrix-dock button[data-screen="home"]');
      await page.waitForSelector('[data-subscription-current]');

      // With the proxy port, then the engine's control port, taken by another program (this
      // test's own node): the engine could not start, so the repair dialog names the holder by
      // program and path before anything starts, and ends nothing until the user agrees; Cancel
      // drops the connect.
      for (const port of [PROXY_PORT, CONTROL_PORT]) {
        const squatter = net.createServer();
        await new Promise((resolve) => squatter.listen(port, '127.0.0.1', resolve));
        try {
          await page.click('[data-tile]');
          await page.waitForSelector(`[data-prestart-dialog] [data-repair-pid="${process.pid}"]`, { timeout: 30_000 });
          const shown = await page.$eval(`[data-repair-pid="${process.pid}"]`, (e) => ({
            name: e.querySelector('[data-repair-name]')?.textContent,
            path: e.querySelector('[data-repair-path]')?.textContent,
          }));
          assert.deepEqual(shown, { name: 'node', path: realpathSync(process.execPath) }, `port ${port}`);
          // The card grows into place: a click aimed while it still moves can miss the button.
          await page.waitForFunction(() =>
            document.querySelector('.tavrix-repair-card')?.getAnimations().every((a) => a.playState === 'finished'),
          );
          await page.click('[data-repair-cancel]');
          await page.waitForSelector('[data-prestart-dialog]', { hidden: true });
          assert.equal(await page.$eval('.tavrix-home', (e) => e.getAttribute('data-phase')), 'idle');
        } finally {
          await new Promise((resolve) => squatter.close(resolve));
        }
      }

      await page.click('[data-tile]');
      await page.waitForSelector('.tavrix-home[data-phase="on"]', { timeout: 30_000 });
      assert.equal(await page.$eval('[data-status-text]', (e) => e.textContent), 'Connected');

      // The engine carries a request to the local server through its mixed inbound.
      const proxied = await getThroughProxy(PROXY_PORT, `${base}/hello`);
      assert.deepEqual(proxied, { status: 200, body: 'hello through the proxy' });
      assert.ok(hits.includes('/hello'));

      // The system proxy stand-in points at the inbound.
      // (The back end sets it before its start command answers, so it is there once the engine runs.)
      const stateFile = await findFile(tmp, 'system-proxy.json');
      assert.ok(stateFile, 'system-proxy.json was written');
      const set = JSON.parse(await readFile(stateFile, 'utf8'));
      assert.equal(set.lan.proxy_server, `127.0.0.1:${PROXY_PORT}`);
      assert.equal(set.lan.flags & 2, 2);

      // The node picker shows the engine's group through the control interface.
      await page.waitForSelector('[data-node-picker="list"]', { timeout: 30_000 });

      // Disconnect clears it.
      await page.click('[data-tile]');
      await page.waitForSelector('.tavrix-home[data-phase="idle"]', { timeout: 30_000 });
      const cleared = JSON.parse(await readFile(stateFile, 'utf8'));
      assert.equal(cleared.lan.flags & 2, 0);
      await assert.rejects(getThroughProxy(PROXY_PORT, `${base}/hello`));
    } catch (e) {
      e.message += `\n--- application output ---\n${app.output}`;
      throw e;
    }
  });
}
