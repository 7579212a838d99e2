// @vitest-environment node
/**
 * The built page in a real browser against the host simulator: the dock, the screens loaded on
 * first use, and the themes with their computed colours under both system colour schemes.
 */

import { fileURLToPath } from 'node:url';
import type { Page } from 'puppeteer-core';
import { build } from 'vite';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { haveChromium, launchBrowser, type TestBrowser } from './browser';
import { startSimulator, type Simulator } from './simulator';

const root = fileURLToPath(new URL('..', import.meta.url));
const distDir = `${root}dist-hostsim`;

const LIGHT_BG = 'rgb(247, 247, 247)';
const DARK_BG = 'rgb(0, 0, 0)';

let browser: TestBrowser;
let sim: Simulator | undefined;

beforeAll(async () => {
  if (!haveChromium) return;
  process.env.TAVRIX_HOSTSIM = '1';
  await build({ root, logLevel: 'error' });
  delete process.env.TAVRIX_HOSTSIM;
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
});

afterEach(async () => {
  await browser?.closePages();
  await sim?.close();
  sim = undefined;
});

async function mainPage(settings: Record<string, unknown> = {}, query = ''): Promise<Page> {
  sim = await startSimulator({ distDir, settings });
  const page = await browser.open(`${sim.url}/index.html${query}`);
  await page.waitForSelector('.tavrix-dock');
  return page;
}

function dock(page: Page) {
  return page.$$eval('.tavrix-dock button', (bs) =>
    bs.map((b) => [b.getAttribute('data-screen'), b.getAttribute('data-active'), b.textContent]),
  );
}

function surfaceColour(page: Page, selector = '.tavrix-surface') {
  return page.$eval(selector, (el) => getComputedStyle(el).backgroundColor);
}

describe.skipIf(!haveChromium)('main window in the browser', { timeout: 30_000 }, () => {
  afterAll(() => {
    // Every test's pages could reach loopback only; none of them tried anything else.
    expect(browser.offLoopback).toEqual([]);
  });

  it('switches screens from the dock, loading each screen on first use', async () => {
    const page = await mainPage();
    const scripts = () => page.$$eval('script[src]', (s) => s.map((e) => (e as HTMLScriptElement).src));
    expect(await dock(page)).toEqual([
      ['home', 'true', 'Home'],
      ['configuration', 'false', 'Config'],
      ['settings', 'false', 'Settings'],
    ]);
    await page.waitForSelector('[data-screen-page="home"]');
    const loaded = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
    expect(loaded.some((n) => n.includes('ConfigurationScreen'))).toBe(false);

    await page.click('.tavrix-dock button[data-screen="configuration"]');
    await page.waitForSelector('[data-screen-page="configuration"]');
    const after = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
    expect(after.some((n) => n.includes('ConfigurationScreen'))).toBe(true);
    expect((await dock(page)).map(([s, a]) => `${s}:${a}`)).toEqual(['home:false', 'configuration:true', 'settings:false']);

    await page.click('.tavrix-dock button[data-screen="settings"]');
    await page.waitForSelector('[data-screen-page="settings"]');
    await page.click('.tavrix-dock button[data-screen="home"]');
    await page.waitForSelector('[data-screen-page="home"]');
    expect(await scripts()).toHaveLength(1);
  });

  it('shows the dock in the stored language once it has been read', async () => {
    const page = await mainPage({ language: 'zh' });
    await page.waitForFunction(() => document.querySelector('.tavrix-dock button')?.textContent === '主页');
    expect((await dock(page)).map(([, , label]) => label)).toEqual(['主页', '配置', '设置']);
  });

  it.each([
    { pref: 'light', scheme: 'light', bg: LIGHT_BG },
    { pref: 'light', scheme: 'dark', bg: LIGHT_BG },
    { pref: 'dark', scheme: 'light', bg: DARK_BG },
    { pref: 'dark', scheme: 'dark', bg: DARK_BG },
    { pref: 'system', scheme: 'light', bg: LIGHT_BG },
    { pref: 'system', scheme: 'dark', bg: DARK_BG },
  ])('preference $pref under a $scheme system scheme draws $bg', async ({ pref, scheme, bg }) => {
    sim = await startSimulator({ distDir, settings: { theme_pref_key: pref } });
    const page = await browser.newPage();
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    await page.goto(`${sim.url}/index.html`);
    await page.waitForFunction((p) => document.documentElement.dataset.theme === p, {}, pref);
    await page.waitForSelector('.tavrix-surface');
    expect(await surfaceColour(page)).toBe(bg);
    const label = await page.$eval('.tavrix-dock button[data-active="true"]', (b) => getComputedStyle(b).color);
    expect(label).toBe(bg === DARK_BG ? 'rgb(10, 132, 255)' : 'rgb(0, 122, 255)');
  });

  it('a page following the system recolours when the system scheme changes', async () => {
    const page = await mainPage({ theme_pref_key: 'system' });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    expect(await surfaceColour(page)).toBe(LIGHT_BG);
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    expect(await surfaceColour(page)).toBe(DARK_BG);
  });

  it('a theme chosen in one window reaches the other window at once and is stored', async () => {
    sim = await startSimulator({ distDir, settings: { theme_pref_key: 'light' } });
    const main = await browser.open(`${sim.url}/index.html`);
    const log = await browser.open(`${sim.url}/index.html?windowTag=sing-box-log&tavrixLabel=sing-box-log`);
    await log.waitForSelector('.tavrix-mac-window');
    expect(await surfaceColour(log, '.tavrix-mac-window')).toBe('rgb(255, 255, 255)');

    await main.bringToFront();
    await main.waitForSelector('.tavrix-dock');
    await main.click('.tavrix-dock button[data-screen="settings"]');
    // Settings, about, developer options, appearance.
    await main.waitForSelector('[data-settings-row="about"]');
    await main.click('[data-settings-row="about"]');
    await main.waitForSelector('[data-about-developer]');
    await main.click('[data-about-developer]');
    await main.waitForSelector('[data-settings-row="appearance"]');
    await main.click('[data-settings-row="appearance"]');
    await main.waitForSelector('[data-sheet="appearance"] [data-choice="dark"]');
    await main.click('[data-sheet="appearance"] [data-choice="dark"]');

    await log.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    expect(await surfaceColour(log, '.tavrix-mac-window')).toBe('rgb(28, 28, 30)');
    expect(await surfaceColour(main)).toBe(DARK_BG);
    expect(sim.store.savedContents()?.theme_pref_key).toBe('dark');
    const logWindowThemes = sim.host.calls
      .filter((c) => c.cmd === 'plugin:window|set_theme' && c.windowLabel === 'sing-box-log')
      .map((c) => c.args);
    expect(logWindowThemes).toContainEqual({ label: 'sing-box-log', value: 'dark' });
  });
});
