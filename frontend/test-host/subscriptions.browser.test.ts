// @vitest-environment node
/**
 * The configuration screen of the built page in a real browser, against the host simulator with
 * its database over sql.js: refresh, an answer without a configuration, delete and a dropped file.
 */

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'puppeteer-core';
import { build } from 'vite';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { FetchConfigResponse } from '../src/bridge/commands';
import { haveChromium, launchBrowser, type TestBrowser } from './browser';
import { startSimulator, type Simulator } from './simulator';

const root = fileURLToPath(new URL('..', import.meta.url));
// A build of its own: the other browser suites build theirs at the same time.
const distDir = mkdtempSync(join(tmpdir(), 'tavrix-hostsim-'));

let browser: TestBrowser;
let sim: Simulator | undefined;

beforeAll(async () => {
  if (!haveChromium) return;
  process.env.TAVRIX_HOSTSIM = '1';
  await build({ root, logLevel: 'error', build: { outDir: distDir, emptyOutDir: true } });
  delete process.env.TAVRIX_HOSTSIM;
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  rmSync(distDir, { recursive: true, force: true });
});

afterEach(async () => {
  await browser?.closePages();
  await sim?.close();
  sim = undefined;
});

const NOW = Date.now();
const DAY = 86_400_000;

/** The main window on the configuration screen, with one stored subscription "Work". */
async function configurationScreen(opts: { settings?: Record<string, unknown>; files?: Record<string, string>; rows?: boolean } = {}) {
  const answer: { next: FetchConfigResponse } = { next: { data: { outbounds: [] }, headers: {}, status: 200 } };
  sim = await startSimulator({
    distDir,
    settings: opts.settings ?? {},
    files: opts.files,
    handlers: { fetch_config_with_optimal_dns: () => answer.next },
  });
  if (opts.rows !== false) {
    sim.sql.db.run(
      'INSERT INTO subscriptions (identifier, name, subscription_url, official_website, used_traffic, total_traffic, expire_time, last_update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
      ['w1', 'Work', 'https://sub.test/w', 'http://provider.test', 1024, 10240, NOW + 20 * DAY, NOW],
    );
    sim.sql.db.run("INSERT INTO subscription_configs (identifier, config_content) VALUES ('w1', '{\"outbounds\":[\"old\"]}')");
  }
  const page = await browser.open(`${sim.url}/index.html`);
  await page.waitForSelector('.tavrix-dock');
  await page.click('.tavrix-dock button[data-screen="configuration"]');
  await page.waitForSelector('[data-screen-page="configuration"]');
  return { page, answer, sim };
}

function text(page: Page, selector: string) {
  return page.$eval(selector, (el) => el.textContent);
}

async function press(page: Page, selector: string, label: string) {
  await page.waitForFunction(
    (s, l) => Array.from(document.querySelectorAll<HTMLElement>(s)).some((el) => el.textContent === l),
    {},
    selector,
    label,
  );
  await page.$$eval(
    selector,
    (els, l) => (els as HTMLElement[]).find((el) => el.textContent === l)?.click(),
    label,
  );
}

describe.skipIf(!haveChromium)('configuration screen in the browser', { timeout: 30_000 }, () => {
  it('refreshes a subscription with a changed usage header', async () => {
    const { page, answer, sim } = await configurationScreen();
    await page.waitForSelector('[data-subscription-row="w1"]');
    expect(await text(page, '[data-row-usage]')).toBe('1KB / 10KB · 20 Days');
    answer.next = { data: { outbounds: ['new'] }, headers: { 'subscription-userinfo': 'upload=1048576; download=1048576; total=1073741824; expire=4102444800' }, status: 200 };
    await page.click('[data-subscription-row="w1"] [role="button"]');
    await press(page, '[data-row-actions] button', 'Update');
    await page.waitForFunction(() => document.querySelector('[data-row-message="success"]')?.textContent === 'Update config success');
    await page.waitForFunction(() => document.querySelector('[data-row-usage]')?.textContent?.startsWith('2MB / 1GB'));
    expect(sim.sql.rows('SELECT config_content FROM subscription_configs')).toEqual([{ config_content: '{"outbounds":["new"]}' }]);
    expect(sim.sql.rows('SELECT expire_time FROM subscriptions')).toEqual([{ expire_time: 4102444800000 }]);
  });

  it('keeps the stored configuration when a 200 answer is not JSON', async () => {
    const { page, answer, sim } = await configurationScreen();
    await page.waitForSelector('[data-update-all]');
    answer.next = { data: null, headers: { 'subscription-userinfo': 'upload=9; total=9' }, status: 200 };
    await page.click('[data-update-all]');
    await page.waitForFunction(() => document.querySelector('[data-row-message="error"]')?.textContent === 'Update config failed');
    expect(await text(page, '[data-row-usage]')).toBe('1KB / 10KB · 20 Days');
    expect(sim.sql.rows('SELECT config_content FROM subscription_configs')).toEqual([{ config_content: '{"outbounds":["old"]}' }]);
  });

  it('deletes from the details sheet only on a second press', async () => {
    const { page, sim } = await configurationScreen();
    await page.waitForSelector('[data-subscription-row="w1"]');
    await page.click('[data-subscription-row="w1"] [role="button"]');
    await press(page, '[data-row-actions] button', 'Details');
    await page.waitForSelector('[data-details-sheet="w1"]');
    await page.click('[data-sheet-delete]');
    expect(await text(page, '[data-sheet-delete]')).toContain('Confirm Delete?');
    expect(sim.sql.rows('SELECT COUNT(*) AS n FROM subscriptions')).toEqual([{ n: 1 }]);
    await page.click('[data-sheet-delete]');
    await page.waitForSelector('[data-empty-state]');
    expect(await page.$('[data-details-sheet]')).toBeNull();
    expect(sim.sql.rows('SELECT COUNT(*) AS n FROM subscription_configs')).toEqual([{ n: 0 }]);
  });

  it('keeps only the newest row of each address after the page starts', async () => {
    const { page, sim } = await configurationScreen({ rows: false });
    await page.waitForSelector('[data-empty-state]');
    // Rows 2 and 3 repeat the address of row 1; row 4 has no address.
    const insert = 'INSERT INTO subscriptions (identifier, name, subscription_url) VALUES (?, ?, ?)';
    for (const [id, url] of [['d1', 'https://dup.test/s'], ['d2', 'https://dup.test/s'], ['d3', 'https://dup.test/s'], ['n1', null]]) {
      sim.sql.db.run(insert, [id, id, url]);
      sim.sql.db.run('INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)', [id, '{}']);
    }
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('.tavrix-dock');
    await vi.waitFor(() => expect(sim.sql.rows('SELECT identifier FROM subscriptions ORDER BY id')).toEqual([{ identifier: 'd3' }, { identifier: 'n1' }]));
    expect(sim.sql.rows('SELECT identifier FROM subscription_configs ORDER BY id')).toEqual([{ identifier: 'd3' }, { identifier: 'n1' }]);
  });

  it('adds the first dropped file as a local subscription', async () => {
    const { page, sim } = await configurationScreen({
      rows: false,
      settings: { support_local_file_key: true },
      files: { 'C:\\Users\\me\\sub.json': '{"outbounds":[{"tag":"local"}]}' },
    });
    await page.waitForSelector('[data-empty-state]');
    await vi.waitFor(() => expect(sim.host.listenerCount('tavrix://drag-drop')).toBe(1));
    sim.host.emit('tavrix://drag-drop', { paths: ['C:\\Users\\me\\sub.json', 'C:\\Users\\me\\other.json'], position: { x: 5, y: 5 } }, 'main');
    await page.waitForSelector('[data-subscription-row]');
    expect(await text(page, '[data-row-name]')).toBe('sub.json');
    expect(await text(page, '[data-row-usage]')).toBe('Local file, no expire');
    expect(sim.sql.rows('SELECT subscription_url FROM subscriptions')).toEqual([{ subscription_url: 'file://C:\\Users\\me\\sub.json' }]);
  });
});
