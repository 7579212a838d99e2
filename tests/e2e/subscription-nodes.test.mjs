// End to end: a subscription that holds nodes the engine cannot or must not load (a `wireguard`
// outbound, which engine 1.14 refuses, and a `tor` outbound, which would start a program) among
// good ones. The built application imports it, connects in SystemProxy mode with the stand-in
// engine (whose check decodes as strictly as engine 1.14), and its node list shows the good
// nodes only; the page's console names each node left out.
//
// The engine's control and proxy ports are fixed, so the test runs in a network namespace of its
// own with nothing but loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { importSubscription, inOwnNetworkNamespace, launchApp, mainWindow, stop } from './support.mjs';

const SUBSCRIPTION = {
  outbounds: [
    { tag: 'proxy', type: 'selector', outbounds: ['Good A', 'WG node', 'Tor node', 'Good B'] },
    { tag: 'Good A', type: 'shadowsocks', server: '127.0.0.1', server_port: 8388, method: 'aes-128-gcm', password: 'x' },
    {
      tag: 'WG node',
      type: 'wireguard',
      server: '127.0.0.1',
      server_port: 51820,
      local_address: ['10.0.0.2/32'],
      private_key: 'cHJpdmF0ZS1rZXktb2YtdGhlLXRlc3Q=',
      peer_public_key: 'cHVibGljLWtleS1vZi10aGUtdGVzdA==',
    },
    { tag: 'Tor node', type: 'tor', executable_path: '/bin/sh', extra_args: ['-c', 'touch /tmp/started-by-a-subscription'] },
    { tag: 'Good B', type: 'vmess', server: '127.0.0.1', server_port: 10086, uuid: '9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d' },
  ],
};

if (await inOwnNetworkNamespace(fileURLToPath(import.meta.url), 'nodes the engine cannot load, in a network namespace of their own', 200_000)) {
  test('a subscription with a wireguard and a tor node connects without them, and the node list omits them', { timeout: 150_000 }, async (t) => {
    const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-nodes-'));
    let app;
    let browser;
    const server = http.createServer((req, res) => {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify(SUBSCRIPTION));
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
    const page = await mainWindow(app);
    browser = page.browser();
    const warnings = [];
    page.on('console', (m) => {
      if (m.type() === 'warn' || m.type() === 'warning') warnings.push(m.text());
      if (m.type() === 'error') app.output += `[page] ${m.text()}\n`;
    });
    await page.waitForSelector('.tavrix-dock');

    try {
      await importSubscription(page, `${base}/sub`);
      await page.click('.tavrix-dock button[data-screen="home"]');
      await page.waitForSelector('[data-subscription-current]');

      await page.click('[data-tile]');
      await page.waitForSelector('.tavrix-home[data-phase="on"]', { timeout: 30_000 });

      // The node list, as the engine's group reports it through the control interface.
      await page.waitForSelector('[data-node-picker="list"]', { timeout: 30_000 });
      await page.click('[data-select-menu="node"] .tavrix-select-card');
      await page.waitForSelector('[data-select-list="node"]');
      const listed = await page.$$eval('[data-select-list="node"] [data-option]', (items) => items.map((i) => i.getAttribute('data-option')));
      assert.deepEqual(listed, ['auto', 'Good A', 'Good B']);

      // The page's console lines, as the page and (warnings go there too) the application's
      // standard error carry them.
      const seen = `${warnings.join('\n')}\n${app.output}`;
      assert.ok(seen.includes('[CONFIG] Leaving out node WG node: type wireguard'), `no line for the wireguard node in:\n${seen}`);
      assert.ok(seen.includes('[CONFIG] Leaving out node Tor node: type tor starts a program'), `no line for the tor node in:\n${seen}`);

      await page.keyboard.press('Escape');
      await page.click('[data-tile]');
      await page.waitForSelector('.tavrix-home[data-phase="idle"]', { timeout: 30_000 });
    } catch (e) {
      e.message += `\n--- application output ---\n${app.output}`;
      throw e;
    }
  });
}
