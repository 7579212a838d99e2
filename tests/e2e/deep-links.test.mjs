// End to end: links that come close together while Home is shown are each shown, one after the
// other, none consumed unseen.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launchApp, mainWindow, stop } from './support.mjs';

// A later start of the program on the same profile, run to its end.
async function secondStart(tmp, args) {
  const later = await launchApp(tmp, { args });
  return new Promise((resolve) => {
    later.child.once('exit', (code, signal) => resolve({ code, signal, output: later.output }));
  });
}

const urls = [1, 2, 3].map((n) => `https://sub${n}.example/s/burst-${n}`);
// Links without apply: each is offered in the configuration screen's add dialog.
const links = urls.map((u) => `velmo-networktools://config?data=${encodeURIComponent(Buffer.from(u).toString('base64'))}`);

describe('deep links', { timeout: 120000 }, () => {
  let tmp;
  let app;
  let browser;
  let page;

  before(async () => {
    tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-links-'));
    app = await launchApp(tmp);
    page = await mainWindow(app);
    browser = page.browser();
    await page.waitForSelector('[data-screen-page="home"]', { timeout: 30000 });
  });

  after(async () => {
    if (browser) await browser.disconnect();
    await stop(app?.child);
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  test('three links sent at once while Home is shown are each offered, one after the other', async () => {
    const ends = await Promise.all(links.map((l) => secondStart(tmp, [l])));
    for (const end of ends) assert.deepEqual({ code: end.code, signal: end.signal }, { code: 0, signal: null }, end.output);

    const shown = [];
    for (let i = 0; i < urls.length; i += 1) {
      // The next offer comes once the dialog of the one before has closed.
      await page.waitForFunction(
        (seen) => {
          const v = document.querySelector('[data-add-dialog] [data-add-url]')?.value;
          return v !== undefined && v !== '' && !seen.includes(v);
        },
        { timeout: 30000 },
        shown,
      );
      shown.push(await page.$eval('[data-add-dialog] [data-add-url]', (e) => e.value));
      await page.click('[data-add-close]');
      await page.waitForFunction((v) => document.querySelector('[data-add-dialog] [data-add-url]')?.value !== v, {}, shown[i]);
    }
    assert.deepEqual([...shown].sort(), [...urls].sort());
    // Nothing waits any more: the back end hands out nothing.
    assert.equal(await page.evaluate(() => window.__TAVRIX__.invoke('get_pending_deep_link')), null);
    assert.equal(await page.$('[data-add-dialog]'), null);
  });
});
