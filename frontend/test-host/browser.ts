/** Debian's chromium, driven by puppeteer-core, for page-only tests against the host simulator. */

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer, { type Browser, type Page } from 'puppeteer-core';

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const haveChromium = existsSync(CHROMIUM);

export interface TestBrowser {
  browser: Browser;
  /** Addresses the pages tried to reach that are not on loopback (all of them were refused). */
  offLoopback: string[];
  /** A new tab that may reach loopback only (127.0.0.1 and localhost). */
  newPage(): Promise<Page>;
  /** `newPage`, then loads `url`. */
  open(url: string): Promise<Page>;
  /** Closes every tab opened so far. */
  closePages(): Promise<void>;
  close(): Promise<void>;
}

export async function launchBrowser(): Promise<TestBrowser> {
  const profile = mkdtempSync(join(tmpdir(), 'tavrix-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Nothing but loopback resolves (the engine's streams are read from "localhost").
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
    ],
  });
  const offLoopback: string[] = [];
  const pages: Page[] = [];
  const newPage = async () => {
    const page = await browser.newPage();
    pages.push(page);
    await page.setRequestInterception(true);
    page.on('request', (req) => {
      const u = new URL(req.url());
      if (u.protocol === 'data:' || u.hostname === '127.0.0.1' || u.hostname === 'localhost') void req.continue();
      else {
        offLoopback.push(req.url());
        void req.abort('blockedbyclient');
      }
    });
    return page;
  };
  return {
    browser,
    offLoopback,
    newPage,
    async open(url) {
      const page = await newPage();
      await page.goto(url, { waitUntil: 'load' });
      return page;
    },
    async closePages() {
      await Promise.all(pages.splice(0).map((p) => p.close()));
    },
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
