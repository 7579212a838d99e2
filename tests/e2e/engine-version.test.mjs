// End to end: the engine beside the application (here the stand-in) reports the version the
// application is built for, so the about sheet's kernel version and the version the page names in
// its User-Agent agree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launchApp, mainWindow, stop } from './support.mjs';

test('the about sheet shows the engine version the application targets', { timeout: 90_000 }, async (t) => {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-engine-version-'));
  // The stand-in's own version, not one a test sets.
  const app = await launchApp(tmp, { env: { TAVRIX_STANDIN_VERSION: '' } });
  let browser;
  t.after(async () => {
    await browser?.disconnect();
    await stop(app.child);
    await rm(tmp, { recursive: true, force: true });
  });
  const page = await mainWindow(app);
  browser = page.browser();
  await page.waitForSelector('.tavrix-dock');
  await page.click('.tavrix-dock button[data-screen="settings"]');
  await page.waitForSelector('[data-settings-row="about"]');
  await page.click('[data-settings-row="about"]');
  await page.waitForFunction(
    () => /^\d+\.\d+\.\d+/.test(document.querySelector('[data-about-kernel-version]')?.textContent ?? '') && /sing-box \d/.test(document.querySelector('[data-about-agent]')?.textContent ?? ''),
    { timeout: 20_000 },
  );
  const shown = await page.$eval('[data-about-kernel-version]', (e) => e.textContent);
  const agent = await page.$eval('[data-about-agent]', (e) => e.textContent);
  const targeted = /sing-box (\d+\.\d+\.\d+)/.exec(agent)?.[1];
  assert.equal(shown, targeted, `about shows kernel ${shown}; the page is built for ${targeted} (${agent})`);
});
