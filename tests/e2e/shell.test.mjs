// End to end: the shell's single instance, deep links, the silent start and the main window's
// close button, against the built application with its own temporary folders.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { appBinary, freePort, waitForDevtools } from './support.mjs';


// The environment of one profile: the folders, the user's runtime folder (the instance socket).
function profileEnv(tmp) {
  return {
    ...process.env,
    QT_QPA_PLATFORM: process.env.QT_QPA_PLATFORM ?? 'offscreen',
    XDG_CONFIG_HOME: path.join(tmp, 'config'),
    XDG_DATA_HOME: path.join(tmp, 'data'),
    XDG_CACHE_HOME: path.join(tmp, 'cache'),
    XDG_RUNTIME_DIR: tmp,
  };
}

// Runs a later start of the program to its end; resolves with its exit code and output.
function secondStart(env, args) {
  return new Promise((resolve) => {
    const child = spawn(appBinary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.once('exit', (code, signal) => resolve({ code, signal, output }));
  });
}

// Polls until the application has written a line containing `text`.
async function waitForOutput(read, text) {
  for (let i = 0; i < 300 && !read().includes(text); i += 1) await new Promise((r) => setTimeout(r, 100));
  assert.ok(read().includes(text), `no "${text}" in:\n${read()}`);
}

const subscription = Buffer.from('https://sub.example/s/e2e-token').toString('base64');
const coldLink = `velmo-networktools://config?data=${encodeURIComponent(subscription)}&apply=1`;
const runLink = `velmo-networktools://config?data=${encodeURIComponent(subscription)}`;

describe('shell', { timeout: 90000 }, () => {
  let tmp;
  let env;
  let child;
  let browser;
  let page;
  let output = '';

  before(async () => {
    tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-shell-'));
    env = profileEnv(tmp);
    const port = await freePort();
    child = spawn(appBinary, ['--silent', coldLink], {
      cwd: tmp,
      env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    try {
      await waitForDevtools(port, child);
    } catch (e) {
      throw new Error(`${e.message}\n${output}`);
    }
    browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    const target = await browser.waitForTarget((t) => t.url().startsWith('tavrix://localhost/index.html'));
    page = await target.page();
    await page.waitForFunction(() => window.__TAVRIX__ !== undefined);
  });

  after(async () => {
    if (browser) await browser.disconnect();
    if (child && child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    }
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  test('a silent start keeps the main window hidden and stores the start link without logging it', async () => {
    await waitForOutput(() => output, '[startup] window visible=');
    assert.match(output, /\[startup\] silent=true/);
    assert.match(output, /\[startup\] window visible=Ok\(false\)/);
    assert.equal(await page.evaluate(() => document.visibilityState), 'hidden');
    assert.match(output, /Cold-start deep link config data: data-len=\d+ apply=true/);
    assert.ok(!output.includes('e2e-token') && !output.includes(subscription.slice(0, 12)), output);
  });

  test('a later start brings the hidden window forward; closing it hides it and the application lives on', async () => {
    const later = await secondStart(env, []);
    assert.deepEqual({ code: later.code, signal: later.signal }, { code: 0, signal: null }, later.output);
    await page.waitForFunction(() => document.visibilityState === 'visible');

    await page.evaluate(() => window.close());
    await page.waitForFunction(() => document.visibilityState === 'hidden');
    await waitForOutput(() => output, '窗口关闭请求被重定向为最小化到托盘');
    assert.equal(child.exitCode, null);
    assert.equal(await page.evaluate(() => window.__TAVRIX__.invoke('get_app_version').then((v) => typeof v)), 'string');
  });

  test('a second start hands its link over, exits 0, and the page is told and takes the link once', async () => {
    // The page's own code also takes announced links; a document of the app's origin without it
    // (the page's style sheet) keeps the bridge and leaves the test the only taker.
    const sheet = await page.evaluate(() => document.querySelector('link[rel="stylesheet"]').href);
    await page.goto(sheet);
    await page.waitForFunction(() => window.__TAVRIX__ !== undefined);
    await page.evaluate(() => {
      window.__e2eLinks = new Promise((resolve) => {
        window.__TAVRIX__.listen('deep_link_pending', async (e) => {
          const first = await window.__TAVRIX__.invoke('get_pending_deep_link');
          const second = await window.__TAVRIX__.invoke('get_pending_deep_link');
          resolve({ payload: e.payload, first, second });
        });
      });
      return window.__TAVRIX__.ready;
    });

    const later = await secondStart(env, ['--silent', runLink, 'other://not-forwarded']);
    assert.deepEqual({ code: later.code, signal: later.signal }, { code: 0, signal: null }, later.output);

    const got = await page.evaluate(() => window.__e2eLinks);
    assert.deepEqual(got, { payload: null, first: { data: subscription, apply: false }, second: null });
    // The hidden window was brought forward with the announcement.
    await page.waitForFunction(() => document.visibilityState === 'visible');
    await waitForOutput(() => output, '[startup] second instance -> window visible=Ok(true)');
    assert.ok(!output.includes('e2e-token'), output);
  });

  // Ends the application.
  test('destroying the main window runs the quit routine and the application exits with code 0', async () => {
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    await page.evaluate(() => window.__TAVRIX__.invoke('plugin:window|destroy', { label: 'main' })).catch(() => {});
    assert.deepEqual(await exited, { code: 0, signal: null }, output);
    assert.match(output, /主窗口被销毁，应用将退出[\s\S]*Quitting application\.\.\.[\s\S]*Application stopped successfully\./);
  });
});
