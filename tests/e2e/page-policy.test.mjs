// End to end: the pages of the built application carry their Content-Security-Policy and still
// load and work under it (the embedded scheme, the web channel shim, style sheets, screens loaded
// on first use), while what the policy forbids is refused.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { launchApp, mainWindow, stop } from './support.mjs';

describe('page policy', { timeout: 90_000 }, () => {
  let tmp;
  let app;
  let browser;
  let page;
  let server;
  let serverHits = 0;

  const violations = () => page.evaluate(() => window.__violations.slice());

  before(async () => {
    tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-csp-'));
    app = await launchApp(tmp);
    server = http.createServer((req, res) => {
      serverHits += 1;
      res.setHeader('access-control-allow-origin', '*');
      res.end('ok');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

    page = await mainWindow(app);
    browser = page.browser();
    // Every refusal of the policy from the very start of the document is collected.
    await page.evaluateOnNewDocument(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
    });
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('.tavrix-dock', { timeout: 30_000 });
  });

  after(async () => {
    if (browser) await browser.disconnect();
    if (server) await new Promise((resolve) => server.close(resolve));
    await stop(app?.child);
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  test('the page carries the policy and works under it', async () => {
    const policy = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.getAttribute('content'));
    assert.match(policy, /(^|; )default-src 'self'(;|$)/);
    assert.match(policy, /(^|; )img-src 'self' https: data:(;|$)/);
    assert.match(policy, /(^|; )connect-src 'self' http:\/\/127\.0\.0\.1:9191 http:\/\/localhost:9191(;|$)/);
    assert.match(policy, /(^|; )frame-src 'none'(;|$)/);
    assert.match(policy, /(^|; )object-src 'none'(;|$)/);

    // The bridge answers through the web channel shim.
    assert.equal(await page.evaluate(() => window.__TAVRIX__.invoke('get_app_version').then((v) => typeof v)), 'string');
    // The style sheet applies: the theme's page colour and the app's face, not the browser's.
    const look = await page.evaluate(() => ({ bg: getComputedStyle(document.body).backgroundColor, face: getComputedStyle(document.body).fontFamily }));
    assert.ok(['rgb(247, 247, 247)', 'rgb(0, 0, 0)'].includes(look.bg), look.bg);
    assert.doesNotMatch(look.face, /^"?Times/);

    // Screens loaded on first use arrive over the embedded scheme; their fields use the app's face.
    await page.click('.tavrix-dock button[data-screen="configuration"]');
    await page.waitForSelector('[data-screen-page="configuration"] [data-add-open]', { timeout: 30_000 });
    await page.click('[data-add-open]');
    await page.waitForSelector('[data-add-url]');
    assert.equal(await page.$eval('[data-add-url]', (el) => getComputedStyle(el).fontFamily), look.face);
    await page.click('[data-add-close]');
    await page.click('.tavrix-dock button[data-screen="settings"]');
    await page.waitForSelector('[data-screen-page="settings"]', { timeout: 30_000 });
    await page.click('.tavrix-dock button[data-screen="home"]');
    await page.waitForSelector('[data-screen-page="home"]', { timeout: 30_000 });

    assert.deepEqual(await violations(), [], app.output);
  });

  test('the log window loads and works under the same policy', async () => {
    await page.evaluate(() =>
      window.__TAVRIX__.invoke('create_window', { label: 'sing-box-log', windowTag: 'sing-box-log', title: 'Log' }),
    );
    const target = await browser.waitForTarget((t) => t.url().includes('windowTag=sing-box-log'));
    const logPage = await target.page();
    await logPage.evaluateOnNewDocument(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
    });
    await logPage.reload({ waitUntil: 'load' });
    await logPage.waitForSelector('.tavrix-mac-window', { timeout: 30_000 });
    assert.match(await logPage.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.getAttribute('content')), /default-src 'self'/);
    assert.equal(await logPage.evaluate(() => window.__TAVRIX__.metadata.windowLabel), 'sing-box-log');
    // The log window follows the engine's streams at the control address, which the policy lets through.
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await logPage.evaluate(() => window.__violations.slice()), []);
    await logPage.close();
  });

  test('what the policy forbids is refused', async () => {
    const before = serverHits;
    const outcome = await page.evaluate(async (url) => {
      const fetched = await fetch(url).then(() => 'fetched', () => 'refused');
      const frame = document.createElement('iframe');
      frame.src = 'tavrix://localhost/index.html';
      document.body.appendChild(frame);
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(script);
      // The engine's control address is allowed: nothing listens there, so the fetch fails on the network.
      await fetch('http://127.0.0.1:9191/version').catch(() => undefined);
      await new Promise((r) => setTimeout(r, 300));
      frame.remove();
      script.remove();
      return { fetched, inlineRan: window.__inlineRan === true };
    }, `http://127.0.0.1:${server.address().port}/`);
    assert.deepEqual(outcome, { fetched: 'refused', inlineRan: false });
    assert.equal(serverHits, before, 'the refused request never left the page');
    const got = await violations();
    assert.ok(got.some((v) => v.startsWith('connect-src http://127.0.0.1:') && !v.includes(':9191')), got.join('\n'));
    assert.ok(got.some((v) => v.startsWith('frame-src ')), got.join('\n'));
    assert.ok(got.some((v) => v.startsWith('script-src-elem ')), got.join('\n'));
    assert.ok(!got.some((v) => v.includes(':9191')), got.join('\n'));
  });
});
