// End to end: a captive portal, played by a local HTTP server, in the built application. The
// check page answers with a redirect, the home screen asks the user to sign in, and Ok opens the
// portal's login page through `open_browser`, recorded by a stand-in browser launcher (an
// `xdg-open` of the test's own, first on the PATH). The portal's redirect is relative: the page
// that opens is the probe address's own login page.
//
// The back end asks its built-in captive hosts on port 80, so the test runs in a network and
// mount namespace of its own, where /etc/hosts names 127.0.0.1 for those hosts and the local
// server listens on 127.0.0.1:80.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { eventually, launchApp, mainWindow, startXvfb, stop } from './support.mjs';

const run = promisify(execFile);
const INSIDE = process.env.TAVRIX_E2E_NETNS === '1';
// The back end's built-in addresses of the captive check page and of its own probe.
const CHECK_HOST = 'captive.apple.com';
const PROBE_HOST = 'captive.tavrix.example';

const missing = [];
for (const tool of ['Xvfb', 'xdotool']) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) missing.push(tool);
}

function unshareArgs() {
  return process.getuid?.() === 0 ? ['-n', '-m'] : ['-r', '-n', '-m'];
}

if (!INSIDE) {
  const probe = spawnSync('unshare', [...unshareArgs(), 'sh', '-c', 'ip link set lo up && mount --bind /etc/hostname /etc/hosts'], { encoding: 'utf8' });
  const why = missing.length
    ? `missing ${missing.join(', ')}`
    : probe.error
      ? `no namespaces: ${probe.error.message}`
      : probe.status !== 0
        ? `no namespaces: ${probe.stderr.trim()}`
        : undefined;
  test('captive portal in namespaces of its own', { skip: why ?? false, timeout: 180_000 }, async (t) => {
    const dir = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-captive-hosts-'));
    t.after(() => rm(dir, { recursive: true, force: true }));
    const hosts = path.join(dir, 'hosts');
    await writeFile(hosts, `127.0.0.1 localhost ${CHECK_HOST} ${PROBE_HOST}\n::1 localhost\n`);
    const self = fileURLToPath(import.meta.url);
    const env = { ...process.env, TAVRIX_E2E_NETNS: '1', TAVRIX_E2E_HOSTS: hosts };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn(
      'unshare',
      [...unshareArgs(), 'sh', '-c', 'ip link set lo up && mount --bind "$TAVRIX_E2E_HOSTS" /etc/hosts && exec "$0" --test --test-reporter=spec "$1"', process.execPath, self],
      { env, stdio: ['ignore', 'pipe', 'pipe'] },
    );
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const code = await new Promise((resolve) => child.once('exit', (c, s) => resolve(c ?? s)));
    assert.equal(code, 0, out);
  });
} else {
  insideTests();
}

function insideTests() {
  test('the portal prompt, and Ok opens the login page in the browser', { timeout: 150_000 }, async (t) => {
    const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-captive-'));
    let xvfb;
    let app;
    let browser;
    const asked = [];
    // Both hosts redirect: the check page to anywhere (a portal intercepts), the probe to a
    // login page given relative to itself.
    const server = http.createServer((req, res) => {
      asked.push(`${req.headers.host}${req.url}`);
      res.statusCode = 302;
      res.setHeader('location', req.headers.host === PROBE_HOST ? '/login?from=probe' : 'http://elsewhere.test/');
      res.end();
    });
    await new Promise((resolve) => server.listen(80, '127.0.0.1', resolve));
    t.after(async () => {
      if (browser) await browser.disconnect();
      await stop(app?.child);
      await stop(xvfb);
      await new Promise((resolve) => server.close(resolve));
      await rm(tmp, { recursive: true, force: true });
    });

    // The stand-in browser launcher records the address it is given.
    const bin = path.join(tmp, 'bin');
    const opened = path.join(tmp, 'opened.txt');
    await mkdir(bin);
    await writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
    await chmod(path.join(bin, 'xdg-open'), 0o755);

    const started = startXvfb();
    xvfb = started.child;
    const display = await started.display;
    const x = (cmd, args) => run(cmd, args, { env: { ...process.env, DISPLAY: display } }).then((r) => r.stdout);

    app = await launchApp(tmp, { env: { PATH: `${bin}:${process.env.PATH}`, DISPLAY: display, QT_QPA_PLATFORM: 'xcb' } });
    const page = await mainWindow(app);
    browser = page.browser();
    try {
      page.on('console', (m) => {
        if (m.type() === 'error') app.output += `[page] ${m.text()}\n`;
      });
      await page.waitForSelector('[data-net-indicator="wlan"]');

      // The home screen's first check finds the portal and asks at once.
      const dialog = await eventually(
        async () => (await x('xdotool', ['search', '--onlyvisible', '--name', 'Wi-Fi Login Required']).catch(() => '')).trim().split('\n')[0] || undefined,
        'the login prompt',
        150,
      );
      assert.ok(asked.includes(`${CHECK_HOST}/`), asked.join(', '));
      // Meanwhile the indicator is red.
      await page.waitForSelector('[data-net-indicator="wlan"][data-tone="error"]');
      assert.equal(await page.$eval('[data-net-indicator="wlan"]', (e) => e.getAttribute('title')), 'Network:Error');

      // Ok (the prompt's default button).
      await x('xdotool', ['windowfocus', '--sync', dialog]).catch(() => undefined);
      await x('xdotool', ['key', '--clearmodifiers', 'Return']);
      const got = await eventually(async () => (await readFile(opened, 'utf8').catch(() => '')) || undefined, 'the browser launcher', 150);
      assert.equal(got, `http://${PROBE_HOST}/login?from=probe\n`);
      assert.ok(asked.includes(`${PROBE_HOST}/`), asked.join(', '));
      // One prompt only: the checks rest while it is answered and for a while after.
      assert.equal((await x('xdotool', ['search', '--onlyvisible', '--name', 'Wi-Fi Login Required']).catch(() => '')).trim(), '');
    } catch (e) {
      e.message += `\n--- application output ---\n${app.output}`;
      throw e;
    }
  });
}
