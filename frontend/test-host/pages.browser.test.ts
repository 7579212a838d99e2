// @vitest-environment node
/**
 * The built page in a real browser against the host simulator: the dock, the screens loaded on
 * first use, and the themes with their computed colours under both system colour schemes.
 */

import { fileURLToPath } from 'node:url';
import type { Page } from 'puppeteer-core';
import { build } from 'vite';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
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

  it('a dialog opened while its screen slides in stays put when the slide ends', async () => {
    const page = await mainPage();
    // The configuration screen's slide is held at its start as soon as the screen is in the page,
    // so that the dialog opens during it however long the screen takes to load.
    const held = page.evaluate(
      () =>
        new Promise<number>((resolve) => {
          const hold = () => {
            const screen = document.querySelector('[data-screen-page="configuration"]')?.closest('.tavrix-screen-enter');
            if (!screen) return false;
            const slide = screen.getAnimations();
            for (const a of slide) a.pause();
            resolve(slide.length);
            return true;
          };
          const watch = new MutationObserver(() => {
            if (hold()) watch.disconnect();
          });
          watch.observe(document.body, { childList: true, subtree: true });
        }),
    );
    await page.click('.tavrix-dock button[data-screen="configuration"]');
    expect(await held).toBeGreaterThan(0);
    await page.waitForSelector('[data-add-open]');
    await page.click('[data-add-open]');
    const addButton = () => page.$eval('[data-add-submit]', (b) => JSON.stringify(b.getBoundingClientRect()));
    const during = await addButton();
    await page.evaluate(() => {
      for (const a of document.getAnimations()) a.finish();
    });
    expect(await addButton()).toBe(during);
  });

  it('a rule row keeps its edit and delete buttons inside its card at the window\'s width', async () => {
    const long = 'a-very-long-subdomain-name-that-fills-the-row.example-provider.test';
    const page = await mainPage({ custom_ruleset_direct: JSON.stringify({ domain: [long], domain_suffix: ['short.test'], ip_cidr: [] }) });
    await page.setViewport({ width: 371, height: 600 });
    await page.click('.tavrix-dock button[data-screen="settings"]');
    await page.waitForSelector('[data-settings-row="rules"]');
    await page.click('[data-settings-row="rules"]');
    await page.waitForSelector('[data-rule-row]');
    const overflow = await page.$$eval('[data-rule-row]', (rows) =>
      rows.map((row) => {
        const card = (row.parentElement as HTMLElement).getBoundingClientRect();
        const last = (row.lastElementChild as HTMLElement).getBoundingClientRect();
        return { rowPast: row.getBoundingClientRect().right - card.right, buttonPast: last.right - card.right };
      }),
    );
    expect(overflow).toHaveLength(2);
    for (const o of overflow) {
      expect(o.rowPast).toBeLessThanOrEqual(0);
      expect(o.buttonPast).toBeLessThanOrEqual(-8);
    }
  });

  it('the log window\'s toasts leave its tab bar and the template bar free', async () => {
    sim = await startSimulator({ distDir, settings: {} });
    const log = await browser.open(`${sim.url}/index.html?windowTag=sing-box-log&tavrixLabel=sing-box-log`);
    await log.setViewport({ width: 800, height: 600 });
    await log.waitForSelector('[data-log-tab="config-template"]');
    await log.click('[data-log-tab="config-template"]');
    await log.waitForSelector('[data-template-path]');
    // An address that is not HTTPS: the editor answers with an error toast at once.
    await log.click('[data-template-path]', { count: 3 });
    await log.keyboard.type('http://templates.test/t.jsonc');
    await log.click('[data-template-sync]');
    await log.waitForSelector('.tavrix-toast');
    const boxes = await log.evaluate(() => {
      const box = (sel: string) => JSON.parse(JSON.stringify((document.querySelector(sel) as HTMLElement).getBoundingClientRect())) as DOMRect;
      return { toast: box('.tavrix-toast'), tabs: box('.tavrix-mac-toolbar'), bar: box('.tavrix-template-bar') };
    });
    for (const covered of [boxes.tabs, boxes.bar]) {
      const overlap = Math.min(boxes.toast.bottom, covered.bottom) - Math.max(boxes.toast.top, covered.top);
      expect(overlap).toBeLessThanOrEqual(0);
    }
  });

  it('a dock button pressed with the pointer does not keep the focus; the keyboard still reaches it', async () => {
    const page = await mainPage();
    await page.waitForSelector('[data-screen-page="home"]');
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-screen') ?? document.activeElement?.tagName);
    await page.click('.tavrix-dock button[data-screen="settings"]');
    await page.waitForSelector('[data-screen-page="settings"]');
    await page.click('.tavrix-dock button[data-screen="home"]');
    await page.waitForSelector('[data-screen-page="home"]');
    expect(await focused()).toBe('BODY');
    await page.evaluate(() => (document.querySelector('.tavrix-dock button[data-screen="home"]') as HTMLElement).focus());
    expect(await focused()).toBe('home');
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
    // The other windows are told first; the store is written after.
    await vi.waitFor(() => expect(sim?.store.savedContents()?.theme_pref_key).toBe('dark'));
    const logWindowThemes = sim.host.calls
      .filter((c) => c.cmd === 'plugin:window|set_theme' && c.windowLabel === 'sing-box-log')
      .map((c) => c.args);
    expect(logWindowThemes).toContainEqual({ label: 'sing-box-log', value: 'dark' });
  });
  it('runs under its content security policy, and text fields take the app\'s face and focus colour', async () => {
    sim = await startSimulator({ distDir, settings: { theme_pref_key: 'light' } });
    const page = await browser.newPage();
    await page.evaluateOnNewDocument(() => {
      const w = window as unknown as { __violations: string[] };
      w.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => w.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
    });
    await page.goto(`${sim.url}/index.html`, { waitUntil: 'load' });
    await page.waitForSelector('.tavrix-dock');
    const violations = () => page.evaluate(() => (window as unknown as { __violations: string[] }).__violations.slice());
    const policy = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.getAttribute('content') ?? '');
    expect(policy.split('; ')).toEqual(expect.arrayContaining(["default-src 'self'", "img-src 'self' https: data:", "frame-src 'none'", "object-src 'none'"]));
    expect(policy).toContain("connect-src 'self' http://127.0.0.1:9191 http://localhost:9191");

    await page.click('.tavrix-dock button[data-screen="configuration"]');
    await page.waitForSelector('[data-add-open]');
    await page.click('[data-add-open]');
    await page.waitForSelector('[data-add-url]');
    await page.focus('[data-add-url]');
    const field = await page.$eval('[data-add-url]', (el) => {
      const s = getComputedStyle(el);
      return { face: s.fontFamily, body: getComputedStyle(document.body).fontFamily, outline: `${s.outlineStyle} ${s.outlineColor}` };
    });
    expect(field.face).toBe(field.body);
    expect(field.outline).toBe('solid rgb(0, 122, 255)');
    expect(await violations()).toEqual([]);

    // The policy is in force: a frame is refused.
    await page.evaluate(() => {
      const frame = document.createElement('iframe');
      frame.src = location.href;
      document.body.appendChild(frame);
    });
    await page.waitForFunction(() => (window as unknown as { __violations: string[] }).__violations.length > 0);
    expect((await violations())[0]).toMatch(/^frame-src /);
  });
  it('a theme the store cannot save goes back in both windows and the reason shows in a toast', async () => {
    sim = await startSimulator({ distDir, settings: { theme_pref_key: 'light' } });
    const main = await browser.open(`${sim.url}/index.html`);
    const log = await browser.open(`${sim.url}/index.html?windowTag=sing-box-log&tavrixLabel=sing-box-log`);
    await log.waitForSelector('.tavrix-mac-window');
    await main.bringToFront();
    await main.waitForSelector('.tavrix-dock');
    await main.click('.tavrix-dock button[data-screen="settings"]');
    await main.waitForSelector('[data-settings-row="about"]');
    await main.click('[data-settings-row="about"]');
    await main.waitForSelector('[data-about-developer]');
    await main.click('[data-about-developer]');
    await main.waitForSelector('[data-settings-row="appearance"]');
    await main.click('[data-settings-row="appearance"]');
    await main.waitForSelector('[data-sheet="appearance"] [data-choice="dark"]');
    await log.evaluate(() => {
      const w = window as unknown as { __themes: string[] };
      w.__themes = [];
      new MutationObserver(() => w.__themes.push(document.documentElement.dataset.theme ?? '')).observe(document.documentElement, {
        attributes: true,
        attributeFilter: ['data-theme'],
      });
    });
    sim.store.failSave = 'Permission denied (os error 13)';
    await main.click('[data-sheet="appearance"] [data-choice="dark"]');

    await main.waitForFunction(() => document.querySelector('.tavrix-toast[data-kind="error"]') !== null);
    expect(await main.$eval('.tavrix-toast[data-kind="error"]', (t) => t.textContent)).toBe('Could not save the setting: Permission denied (os error 13)');
    await main.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    // The other window showed the choice and then went back with this one.
    await log.waitForFunction(() => /^(dark )+light( light)*$/.test((window as unknown as { __themes: string[] }).__themes.join(' ')));
    // The sheet closed on the choice; opened again it marks the stored one.
    await main.waitForFunction(() => document.querySelector('[data-sheet="appearance"]') === null);
    await main.click('[data-settings-row="appearance"]');
    await main.waitForSelector('[data-sheet="appearance"] [data-choice="light"]');
    expect(await main.$eval('[data-sheet="appearance"] [data-choice="light"]', (b) => b.getAttribute('aria-checked'))).toBe('true');
    expect(await surfaceColour(main)).toBe(LIGHT_BG);
    expect(sim.store.contents().theme_pref_key).toBe('light');
  });
});
