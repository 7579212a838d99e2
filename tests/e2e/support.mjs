// What the end-to-end files share: the application under test, free loopback ports, the wait for
// the web engine's debugging endpoint, the start of the application and its main window, and a
// private X server.
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const top = path.resolve(here, '../..');
export const appBinary = process.env.TAVRIX_APP ?? path.join(top, 'build/bin/tavrix');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Resolves once the devtools endpoint answers; rejects when the app exits first.
export function waitForDevtools(port, child) {
  return new Promise((resolve, reject) => {
    let done = false;
    const onExit = (code, signal) => {
      done = true;
      reject(new Error(`application exited early (code ${code}, signal ${signal})`));
    };
    child.once('exit', onExit);
    const attempt = () => {
      if (done) return;
      const req = http.get({ host: '127.0.0.1', port, path: '/json/version' }, (res) => {
        res.resume();
        if (res.statusCode === 200) {
          done = true;
          child.off('exit', onExit);
          resolve();
        } else setTimeout(attempt, 100);
      });
      req.on('error', () => setTimeout(attempt, 100));
    };
    attempt();
  });
}

// Starts the application on the temporary folder `tmp`: its working folder, the parent of its
// configuration, data and cache folders, and the user's runtime folder (where the instance socket
// lives, so that a later start on the same folder meets the running one). It runs offscreen with
// the web engine's debugging endpoint on a free port; `env` adds to that environment or overrides
// it (an X display, say), and `args` are its arguments. Answers { child, port, output }: `output`
// grows with all the application writes to standard output and error, and a test may add lines
// of its own to it (the page's errors); `onOutput` also gets each chunk as it comes.
export async function launchApp(tmp, { args = [], env = {}, onOutput } = {}) {
  const port = await freePort();
  const child = spawn(appBinary, args, {
    cwd: tmp,
    env: {
      ...process.env,
      QT_QPA_PLATFORM: process.env.QT_QPA_PLATFORM ?? 'offscreen',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      XDG_CONFIG_HOME: path.join(tmp, 'config'),
      XDG_DATA_HOME: path.join(tmp, 'data'),
      XDG_CACHE_HOME: path.join(tmp, 'cache'),
      XDG_RUNTIME_DIR: tmp,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const app = { child, port, output: '' };
  const collect = (d) => {
    app.output += d;
    onOutput?.(d);
  };
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  return app;
}

// Waits for the debugging endpoint of an application that `launchApp` started, connects puppeteer
// and answers the main window's page (its `browser()` is the connection). When a step fails, most
// often because the application ended first, the error carries the application's output so far.
export async function mainWindow(app) {
  let browser;
  try {
    await waitForDevtools(app.port, app.child);
    browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${app.port}`, defaultViewport: null });
    const target = await browser.waitForTarget((t) => t.url().startsWith('tavrix://localhost/index.html'));
    return await target.page();
  } catch (e) {
    if (browser) await browser.disconnect().catch(() => undefined);
    e.message += `\n${app.output}`;
    throw e;
  }
}

// Starts Xvfb on a display number it picks itself; resolves with ":N".
export function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited (code ${code})`)));
  });
  return { child, display };
}

export async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await exited;
}

// Repeats `probe` until it answers something other than undefined (the tray host and the icon
// appear asynchronously; there is no signal to wait for from outside the X server).
export async function eventually(probe, what, tries = 100) {
  for (let i = 0; i < tries; i += 1) {
    const got = await probe();
    if (got !== undefined) return got;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`gave up waiting for ${what}`);
}

// Runs the test file `self` again inside a network namespace of its own (only a private loopback)
// with TAVRIX_E2E_NETNS=1 set, as one test of the outer run: for tests that need the engine's fixed
// ports. Answers true when this process is the inner run.
export async function inOwnNetworkNamespace(self, name, timeout) {
  const { test } = await import('node:test');
  const assert = (await import('node:assert/strict')).default;
  const { spawnSync } = await import('node:child_process');
  if (process.env.TAVRIX_E2E_NETNS === '1') return true;
  const args = process.getuid?.() === 0 ? ['-n'] : ['-r', '-n'];
  const probe = spawnSync('unshare', [...args, 'ip', 'link', 'set', 'lo', 'up'], { encoding: 'utf8' });
  const why = probe.error ? probe.error.message : probe.status !== 0 ? probe.stderr.trim() : undefined;
  test(name, { skip: why && `no network namespace: ${why}`, timeout }, async () => {
    const env = { ...process.env, TAVRIX_E2E_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;  // a fresh test run: its report is the plain one
    const child = spawn('unshare', [...args, 'sh', '-c', 'ip link set lo up && exec "$0" --test --test-reporter=spec "$1"', process.execPath, self], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const code = await new Promise((resolve) => child.once('exit', (c, s) => resolve(c ?? s)));
    assert.equal(code, 0, out);
  });
  return false;
}

// Imports the subscription at `url` as a user does: the configuration screen's add dialog, then
// the progress modal, closed once it is done; answers when the subscription's row is listed.
// An import that ends otherwise fails with the modal's text.
export async function importSubscription(page, url) {
  await page.click('.tavrix-dock button[data-screen="configuration"]');
  await page.waitForSelector('[data-screen-page="configuration"] [data-add-open]', { timeout: 30_000 });
  await page.click('[data-add-open]');
  await page.waitForSelector('[data-add-url]');
  await page.type('[data-add-url]', url);
  await page.waitForFunction((u) => document.querySelector('[data-add-url]')?.value === u, {}, url);
  await page.click('[data-add-submit]');
  await page.waitForFunction(
    () => ['done', 'error'].includes(document.querySelector('[data-dl-apply-modal]')?.getAttribute('data-dl-apply-modal')),
    { timeout: 60_000 },
  );
  const outcome = await page.$eval('[data-dl-apply-modal]', (e) => `${e.getAttribute('data-dl-apply-modal')}: ${e.textContent}`);
  if (!outcome.startsWith('done')) throw new Error(`importing ${url} ended with ${outcome}`);
  await page.click('[data-apply-close]');
  await page.waitForSelector('[data-subscription-row]', { timeout: 30_000 });
}
