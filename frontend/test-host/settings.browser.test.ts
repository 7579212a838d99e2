// @vitest-environment node
/**
 * The settings screen and the developer options in a real browser against the host simulator:
 * the sheets over the page, the proxy sheet's save around a running engine, the language switch
 * redrawing the frame, the about sheet's facts, and the developer stage appearing with `allowDev`.
 */

import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'puppeteer-core';
import { build } from 'vite';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Handler } from '../src/bridge/fake-host';
import { haveChromium, launchBrowser, type TestBrowser } from './browser';
import { startSimulator, type Simulator } from './simulator';

/** The engine version the application is built for: what the simulated engine must report. */
const engineVersion = (JSON.parse(readFileSync(fileURLToPath(new URL('../../app-config/engine.json', import.meta.url)), 'utf8')) as { version: string }).version;

const root = fileURLToPath(new URL('..', import.meta.url));
// A build of its own: the other browser files rebuild dist-hostsim/ while these tests run.
const distDir = mkdtempSync(join(tmpdir(), 'tavrix-settings-dist-'));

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

async function settingsPage(settings: Record<string, unknown> = {}, handlers: Record<string, Handler> = {}): Promise<Page> {
  sim = await startSimulator({ distDir, settings, handlers: { get_lan_ip: () => '192.168.1.20', ...handlers } });
  const page = await browser.open(`${sim.url}/index.html`);
  await page.waitForSelector('.tavrix-dock');
  await page.click('.tavrix-dock button[data-screen="settings"]');
  await page.waitForSelector('[data-settings-row="proxy"]');
  return page;
}

const text = (page: Page, selector: string) => page.$eval(selector, (e) => e.textContent ?? '');
const toastTexts = (page: Page) => page.$$eval('.tavrix-toast', (ts) => ts.map((t) => t.textContent));

describe.skipIf(!haveChromium)('settings in the browser', { timeout: 30_000 }, () => {
  afterAll(() => {
    expect(browser.offLoopback).toEqual([]);
  });

  it('the proxy sheet sits over the page, keeps digits only, and saving while running stops the engine', async () => {
    const page = await settingsPage(
      { proxy_mode_key: 'system', proxy_port_key: 6789 },
      { get_engine_state: () => ({ kind: 'running', since: 1, epoch: 2, mode: 'mixed' }) },
    );
    await page.waitForFunction(() => document.querySelector('[data-settings-row="lan"]')?.textContent?.includes('192.168.1.20:6789'));
    await page.click('[data-settings-row="proxy"]');
    await page.waitForSelector('[data-sheet="proxy"] [role="dialog"]');

    // The card is centred in the window, on a backdrop that covers all of it; the page does not scroll.
    const geometry = await page.evaluate(() => {
      const card = document.querySelector('[data-sheet="proxy"] [role="dialog"]')!.getBoundingClientRect();
      const backdrop = document.querySelector('[data-sheet="proxy"] [data-sheet-backdrop]')!.getBoundingClientRect();
      const top = document.elementFromPoint(window.innerWidth / 2, card.top + card.height / 2);
      return {
        centred: Math.abs(card.left + card.width / 2 - window.innerWidth / 2) < 2,
        width: card.width,
        covers: backdrop.width >= window.innerWidth && backdrop.height >= window.innerHeight,
        onTop: top !== null && top.closest('[data-sheet="proxy"]') !== null,
        bodyOverflow: getComputedStyle(document.body).overflow,
      };
    });
    expect(geometry).toEqual({ centred: true, width: 310, covers: true, onTop: true, bodyOverflow: 'hidden' });

    await page.click('[data-sheet="proxy"] [data-choice="manual"]');
    await page.click('[data-text-field="proxy-port"]', { count: 3 });
    await page.keyboard.press('Backspace');
    expect(await page.$eval('[data-sheet-confirm]', (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await page.type('[data-text-field="proxy-port"]', '80a81');
    expect(await page.$eval('[data-text-field="proxy-port"]', (i) => (i as HTMLInputElement).value)).toBe('8081');
    await page.keyboard.press('Enter');

    await page.waitForFunction(() => document.querySelector('[data-sheet="proxy"]') === null);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.tavrix-toast')).some((t) => t.textContent === 'Saved, VPN stopped'));
    expect(sim!.store.savedContents()).toMatchObject({ proxy_mode_key: 'manual', proxy_port_key: 8081 });
    expect(sim!.host.callsOf('stop')).toHaveLength(1);
    expect(sim!.host.callsOf('start')).toHaveLength(0);
    expect(await text(page, '[data-settings-row="lan"]')).toContain('192.168.1.20:8081');
    expect(await text(page, '[data-settings-row="proxy"]')).toContain('Manual proxy');
    expect(await page.evaluate(() => getComputedStyle(document.body).overflow)).not.toBe('hidden');
  });

  it('the language switch redraws the screen and the dock in Chinese and tells the other windows', async () => {
    const page = await settingsPage({ language: 'en' });
    await page.click('[data-settings-row="language"]');
    await page.waitForFunction(() => document.querySelector('.tavrix-screen-title')?.textContent === '设置');
    expect(await page.$$eval('.tavrix-dock button', (bs) => bs.map((b) => b.textContent))).toEqual(['主页', '配置', '设置']);
    expect(await text(page, '[data-settings-row="language"]')).toContain('Switch to English');
    expect(await page.$eval('[data-settings-row="language"] input', (i) => (i as HTMLInputElement).checked)).toBe(true);
    expect(sim!.store.savedContents()?.language).toBe('zh');
    expect(sim!.host.emitted).toContainEqual({ event: 'status-changed', payload: null });
  });

  it('the about sheet shows the system and engine facts and the core info, and closes on the backdrop', async () => {
    const page = await settingsPage();
    await page.click('[data-settings-row="about"]');
    await page.waitForFunction((v) => document.querySelector('[data-about-kernel-version]')?.textContent === v, {}, engineVersion);
    expect(await text(page, '[data-about-os]')).toBe('Windows x86_64');
    expect(await text(page, '[data-about-version]')).toBe('Version 0.0.0-test');
    const width = await page.$eval('[data-sheet="about"] [role="dialog"]', (c) => c.getBoundingClientRect().width);
    expect(width).toBeLessThanOrEqual(340);

    await page.click('[data-about-kernel]');
    await page.waitForSelector('[data-core-info]');
    expect(await text(page, '[data-core-info]')).toBe(`sing-box version ${engineVersion}\n`);
    await page.click('[data-sheet="core-info"] [data-sheet-close]');
    await page.waitForFunction(() => document.querySelector('[data-sheet="core-info"]') === null);

    await page.click('[data-about-agent]');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.tavrix-toast')).some((t) => t.textContent === 'Copy success'));
    const copied = sim!.host.callsOf('plugin:clipboard-manager|write_text')[0]?.args.text;
    expect(copied).toMatch(/^SFW\/0\.0\.0-test \(windows x86_64 10\.0\.22631; sing-box /);

    // A tap on the backdrop, outside the card, closes the sheet.
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => document.querySelector('[data-sheet="about"]') === null);
    expect(await toastTexts(page)).not.toContain('Copy failed');
  });

  it('the developer stage appears in the open stage sheet once allowDev is set', async () => {
    const page = await settingsPage();
    await page.click('[data-settings-row="about"]');
    await page.waitForSelector('[data-about-developer]');
    await page.click('[data-about-developer]');
    await page.waitForSelector('[data-screen-page="developer_options"] [data-settings-row="stage"]');
    expect(await page.$$eval('.tavrix-dock button[data-active="true"]', (bs) => bs.length)).toBe(0);

    await page.click('[data-settings-row="stage"]');
    await page.waitForSelector('[data-allow-dev-hint]');
    expect(await page.$$eval('[data-sheet="stage"] [data-choice]', (cs) => cs.map((c) => c.getAttribute('data-choice')))).toEqual([
      'stable',
      'beta',
    ]);
    await page.evaluate(() => localStorage.setItem('allowDev', 'true'));
    await page.waitForSelector('[data-sheet="stage"] [data-choice="dev"]');
    await page.click('[data-sheet="stage"] [data-choice="dev"]');
    await page.click('[data-sheet="stage"] [data-sheet-confirm]');
    await page.waitForFunction(() => document.querySelector('[data-stage-badge]')?.getAttribute('data-stage-badge') === 'dev');
    expect(sim!.store.savedContents()?.stage_version_key).toBe('dev');
    await page.evaluate(() => localStorage.removeItem('allowDev'));
  });
});
