// End to end: the settings screen of the built application. The proxy sheet's mode and port are
// saved, the application is ended and started again on the same folders, and the screen and the
// stored file agree on the new values; the about sheet shows the version the engine reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launchApp, mainWindow, stop } from './support.mjs';

// A version no real engine has, so the about sheet can only have it from the stand-in.
const ENGINE_VERSION = '1.12.99-e2e';

async function findFile(dir, name) {
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name === name) return path.join(entry.parentPath ?? entry.path, entry.name);
  }
  return undefined;
}

/** Starts the application on the folders under `tmp` and connects to its main page. */
async function startApp(tmp, log) {
  const started = await launchApp(tmp, { env: { TAVRIX_STANDIN_VERSION: ENGINE_VERSION }, onOutput: (d) => log.push(String(d)) });
  const page = await mainWindow(started);
  page.on('console', (m) => {
    if (m.type() === 'error') log.push(`[page] ${m.text()}\n`);
  });
  await page.waitForSelector('.tavrix-dock');
  return { child: started.child, browser: page.browser(), page };
}

async function openSettings(page) {
  await page.click('.tavrix-dock button[data-screen="settings"]');
  await page.waitForSelector('[data-settings-row="proxy"] [data-proxy-mode-badge]');
}

const proxyRow = (page) =>
  page.$eval('[data-settings-row="proxy"]', (r) => ({
    mode: r.querySelector('[data-proxy-mode-badge]')?.getAttribute('data-proxy-mode-badge'),
    text: r.textContent,
  }));

test('proxy mode and port persist across a restart; the about sheet shows the engine version', { timeout: 120_000 }, async (t) => {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-settings-'));
  const log = [];
  let app;
  t.after(async () => {
    if (app) {
      await app.browser.disconnect();
      await stop(app.child);
    }
    await rm(tmp, { recursive: true, force: true });
  });

  try {
    app = await startApp(tmp, log);
    await openSettings(app.page);
    const page = app.page;
    await page.waitForFunction(() => document.querySelector('[data-proxy-mode-badge]')?.getAttribute('data-proxy-mode-badge') === 'system');

    // Manual proxy on port 7891, typed with a stray letter that the field drops.
    await page.click('[data-settings-row="proxy"]');
    await page.waitForSelector('[data-sheet="proxy"] [data-choice="manual"]');
    await page.click('[data-sheet="proxy"] [data-choice="manual"]');
    await page.click('[data-text-field="proxy-port"]', { count: 3 });
    await page.keyboard.press('Backspace');
    await page.type('[data-text-field="proxy-port"]', '78x91');
    await page.click('[data-sheet="proxy"] [data-sheet-confirm]');
    await page.waitForFunction(() => document.querySelector('[data-sheet="proxy"]') === null);
    assert.equal((await proxyRow(page)).mode, 'manual');

    // The about sheet has the stand-in engine's own version line.
    await page.click('[data-settings-row="about"]');
    await page.waitForFunction(
      (v) => document.querySelector('[data-about-kernel-version]')?.textContent === v,
      { timeout: 20_000 },
      ENGINE_VERSION,
    );
    await page.click('[data-about-kernel]');
    await page.waitForSelector('[data-core-info]');
    assert.match(await page.$eval('[data-core-info]', (e) => e.textContent), new RegExp(`^sing-box version ${ENGINE_VERSION.replace(/\./g, '\\.')}\\n`));

    await app.browser.disconnect();
    await stop(app.child);
    app = undefined;

    const file = await findFile(tmp, 'settings.json');
    assert.ok(file, 'settings.json was written');
    const stored = JSON.parse(await readFile(file, 'utf8'));
    assert.equal(stored.proxy_mode_key, 'manual');
    assert.equal(stored.proxy_port_key, 7891);

    // Started again, the screen reads the same values.
    app = await startApp(tmp, log);
    await openSettings(app.page);
    await app.page.waitForFunction(() => document.querySelector('[data-proxy-mode-badge]')?.getAttribute('data-proxy-mode-badge') === 'manual');
    const row = await proxyRow(app.page);
    assert.ok(row.text.includes('Proxy port 7891'), row.text);
    assert.ok(row.text.includes('Manual proxy'), row.text);
    await app.page.waitForFunction(() => document.querySelector('[data-settings-row="lan"]')?.textContent?.endsWith(':7891'));
    await app.page.click('[data-settings-row="proxy"]');
    await app.page.waitForSelector('[data-sheet="proxy"] [data-choice="manual"][aria-checked="true"]');
    assert.equal(await app.page.$eval('[data-text-field="proxy-port"]', (i) => i.value), '7891');
  } catch (e) {
    e.message += `\n--- application output ---\n${log.join('')}`;
    throw e;
  }
});
