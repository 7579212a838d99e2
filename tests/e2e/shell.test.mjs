// End to end: the shell's single instance, deep links, the silent start and the main window's
// close button, against the built application with its own temporary folders.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launchApp, mainWindow, stop } from './support.mjs';


// Runs a later start of the program on the profile in `tmp` (its folders, and the user's runtime
// folder with the instance socket) to its end; resolves with its exit code and output.
async function secondStart(tmp, args) {
  const later = await launchApp(tmp, { args });
  return new Promise((resolve) => {
    later.child.once('exit', (code, signal) => resolve({ code, signal, output: later.output }));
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
  let app;
  let browser;
  let page;

  before(async () => {
    tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-shell-'));
    app = await launchApp(tmp, { args: ['--silent', coldLink] });
    page = await mainWindow(app);
    browser = page.browser();
    await page.waitForFunction(() => window.__TAVRIX__ !== undefined);
  });

  after(async () => {
    if (browser) await browser.disconnect();
    await stop(app?.child);
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  test('a silent start keeps the main window hidden and stores the start link without logging it', async () => {
    await waitForOutput(() => app.output, '[startup] window visible=');
    assert.match(app.output, /\[startup\] silent=true/);
    assert.match(app.output, /\[startup\] window visible=Ok\(false\)/);
    assert.equal(await page.evaluate(() => document.visibilityState), 'hidden');
    assert.match(app.output, /Cold-start deep link config data: data-len=\d+ apply=true/);
    assert.ok(!app.output.includes('e2e-token') && !app.output.includes(subscription.slice(0, 12)), app.output);
  });

  test('a later start brings the hidden window forward; closing it hides it and the application lives on', async () => {
    const later = await secondStart(tmp, []);
    assert.deepEqual({ code: later.code, signal: later.signal }, { code: 0, signal: null }, later.output);
    await page.waitForFunction(() => document.visibilityState === 'visible');

    await page.evaluate(() => window.close());
    await page.waitForFunction(() => document.visibilityState === 'hidden');
    await waitForOutput(() => app.output, '窗口关闭请求被重定向为最小化到托盘');
    assert.equal(app.child.exitCode, null);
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

    const later = await secondStart(tmp, ['--silent', runLink, 'other://not-forwarded']);
    assert.deepEqual({ code: later.code, signal: later.signal }, { code: 0, signal: null }, later.output);

    const got = await page.evaluate(() => window.__e2eLinks);
    assert.deepEqual(got, { payload: null, first: { data: subscription, apply: false }, second: null });
    // The hidden window was brought forward with the announcement.
    await page.waitForFunction(() => document.visibilityState === 'visible');
    await waitForOutput(() => app.output, '[startup] second instance -> window visible=Ok(true)');
    assert.ok(!app.output.includes('e2e-token'), app.output);
  });

  // Ends the application.
  test('destroying the main window runs the quit routine and the application exits with code 0', async () => {
    const exited = new Promise((resolve) => app.child.once('exit', (code, signal) => resolve({ code, signal })));
    await page.evaluate(() => window.__TAVRIX__.invoke('plugin:window|destroy', { label: 'main' })).catch(() => {});
    assert.deepEqual(await exited, { code: 0, signal: null }, app.output);
    assert.match(app.output, /主窗口被销毁，应用将退出[\s\S]*Quitting application\.\.\.[\s\S]*Application stopped successfully\./);
  });
});
