// @vitest-environment node
/**
 * Deep links in the built page in a real browser, against the host simulator with its database
 * over sql.js and a stand-in engine that reports its states: a link waiting at start, a link
 * announced while running, an unverified link offered in the add dialog, and an engine that
 * fails while a link is being applied.
 */

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'puppeteer-core';
import { build } from 'vite';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { CallContext } from '../src/bridge/fake-host';
import type { EngineState, PendingDeepLink } from '../src/bridge/commands';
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

const SUB_URL = 'https://sub.verified.test/api/client?token=t1';
const OTHER_URL = 'https://sub.elsewhere.test/s';
const VERIFIED_HOST = 'sub.verified.test';

/**
 * The engine as the page sees it through the back end: `start` moves it to starting and then to
 * running (or to failed with `failWith`), `stop` back to idle; every move is an `engine-state`.
 */
class StandInEngine {
  state: EngineState = { kind: 'idle', epoch: 0 };
  failWith: string | undefined;
  readonly starts: unknown[] = [];

  private move(ctx: CallContext, next: EngineState) {
    this.state = next;
    ctx.host.emit('engine-state', next);
  }

  handlers() {
    return {
      get_engine_state: () => this.state,
      start: (args: Record<string, unknown>, ctx: CallContext) => {
        this.starts.push(args);
        const epoch = this.state.epoch;
        this.move(ctx, { kind: 'starting', since: 1, epoch: epoch + 1, mode: 'mixed' });
        // The outcome follows the answer, as the readiness prober's does.
        setTimeout(() => {
          const e = this.state.epoch + 1;
          this.move(ctx, this.failWith ? { kind: 'failed', reason: this.failWith, at: 1, epoch: e } : { kind: 'running', since: 1, epoch: e, mode: 'mixed' });
        }, 50);
        return null;
      },
      stop: (_args: Record<string, unknown>, ctx: CallContext) => {
        if (this.state.kind !== 'idle') this.move(ctx, { kind: 'idle', epoch: this.state.epoch + 1 });
        return null;
      },
      clear_engine_error: (_args: Record<string, unknown>, ctx: CallContext) => {
        if (this.state.kind === 'failed') this.move(ctx, { kind: 'idle', epoch: this.state.epoch + 1 });
        return null;
      },
    };
  }
}

/** The main window with a pending link (taken once) and a subscription server answering `SUB_URL`. */
async function mainWindow(opts: { link?: PendingDeepLink; rows?: boolean } = {}) {
  const engine = new StandInEngine();
  const pending: { link: PendingDeepLink | null } = { link: opts.link ?? null };
  const written = new Map<string, string>();
  sim = await startSimulator({
    distDir,
    handlers: {
      ...engine.handlers(),
      get_pending_deep_link: () => {
        const l = pending.link;
        pending.link = null;
        return l;
      },
      verify_deep_link_url: (args) => new URL(String(args.url)).hostname === VERIFIED_HOST,
      fetch_config_with_optimal_dns: (args) => ({
        data: { outbounds: [{ type: 'shadowsocks', tag: `from ${String(args.url)}`, server: '127.0.0.1', server_port: 8388 }] },
        headers: { 'subscription-userinfo': 'upload=1024; download=1024; total=1048576; expire=4102444800', 'content-disposition': 'attachment; filename=Linked' },
        status: 200,
      }),
      'plugin:path|resolve_directory': () => '/home/u/.config/tavrix',
      'plugin:path|join': (args) => (args.paths as string[]).join('/'),
      'plugin:fs|write_file': (args) => void written.set(String(args.path), String(args.data)),
    },
  });
  if (opts.rows) {
    sim.sql.db.run(
      'INSERT INTO subscriptions (identifier, name, subscription_url, official_website, used_traffic, total_traffic, expire_time, last_update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
      ['old1', 'Old', 'https://old.test/s', 'https://old.test', 1, 10, 4102444800000, Date.now()],
    );
    sim.sql.db.run("INSERT INTO subscription_configs (identifier, config_content) VALUES ('old1', '{\"outbounds\":[]}')");
  }
  const page = await browser.open(`${sim.url}/index.html`);
  await page.waitForSelector('.tavrix-dock');
  return { page, engine, pending, written, sim };
}

function subscriptions(s: Simulator) {
  return s.sql.rows('SELECT identifier, name, subscription_url, used_traffic FROM subscriptions ORDER BY id');
}

function link(url: string, apply: boolean): PendingDeepLink {
  return { data: Buffer.from(url, 'latin1').toString('base64'), apply };
}

/** A wait well inside the test's own limit, so that a stalled one names what it waited for. */
const WAIT_MS = 10_000;

async function waitOrSay<T>(page: Page, what: string, wait: Promise<T>): Promise<T> {
  try {
    return await wait;
  } catch (err) {
    const shown = await page
      .evaluate(() => ({
        modal: document.querySelector('[data-dl-apply-modal]')?.getAttribute('data-dl-apply-modal') ?? 'none',
        rows: Array.from(document.querySelectorAll('[data-row-name]'), (r) => r.textContent),
        addDialog: document.querySelector('[data-add-dialog]') !== null,
      }))
      .catch(() => undefined);
    throw new Error(`waited ${WAIT_MS} ms for ${what}; the page shows ${JSON.stringify(shown)} (${String(err)})`);
  }
}

/** Waits for the apply modal to show `phase` (or to be gone, for none). */
async function modal(page: Page, phase: string) {
  if (phase === 'none') await waitOrSay(page, 'the apply modal to close', page.waitForFunction(() => !document.querySelector('[data-dl-apply-modal]'), { timeout: WAIT_MS }));
  else await waitOrSay(page, `the apply modal's phase ${phase}`, page.waitForSelector(`[data-dl-apply-modal="${phase}"]`, { timeout: WAIT_MS }));
}

describe.skipIf(!haveChromium)('deep links in the browser', { timeout: 30_000 }, () => {
  it('a verified link waiting at start is imported, selected and connected', async () => {
    const { page, engine, written, sim } = await mainWindow({ link: link(SUB_URL, true) });
    await modal(page, 'done');
    await modal(page, 'none');
    const rows = subscriptions(sim);
    expect(rows).toEqual([{ identifier: expect.stringMatching(/^[0-9a-f]{32}$/), name: 'Linked', subscription_url: SUB_URL, used_traffic: 2048 }]);
    expect(sim.store.savedContents()?.selected_subscription_identifier).toBe(rows[0]?.identifier);
    expect(engine.starts).toEqual([{ app: 'main', path: '/home/u/.config/tavrix/config.json', mode: 'SystemProxy' }]);
    expect(engine.state.kind).toBe('running');
    // The engine was started on a configuration built from the linked subscription.
    const config = JSON.parse(written.get('config.json') ?? '{}') as { outbounds?: { tag: string }[] };
    expect(config.outbounds?.map((o) => o.tag)).toContain(`from ${SUB_URL}`);
    expect(await page.$eval('.tavrix-dock button[data-active="true"]', (b) => b.getAttribute('data-screen'))).toBe('home');
    expect(sim.dialogs).toEqual([]);
  });

  it('a verified link announced while running replaces the connection with the new subscription', async () => {
    const { page, engine, pending, sim } = await mainWindow({ rows: true });
    await vi.waitFor(() => expect(sim.host.listenerCount('deep_link_pending')).toBe(1));
    // The user is connected with the old subscription on another screen.
    engine.state = { kind: 'running', since: 1, epoch: 4, mode: 'mixed' };
    sim.host.emit('engine-state', engine.state);
    await page.click('.tavrix-dock button[data-screen="settings"]');
    await page.waitForSelector('[data-screen-page="settings"]');

    pending.link = link(SUB_URL, true);
    sim.host.emit('deep_link_pending', null);
    await modal(page, 'done');
    await modal(page, 'none');
    const added = subscriptions(sim).find((r) => r.subscription_url === SUB_URL);
    expect(added).toBeDefined();
    expect(sim.store.savedContents()?.selected_subscription_identifier).toBe(added?.identifier);
    expect(sim.host.callsOf('stop')).toHaveLength(1);
    expect(engine.starts).toHaveLength(1);
    expect(engine.state).toMatchObject({ kind: 'running', epoch: 7 });
    expect(await page.$eval('.tavrix-dock button[data-active="true"]', (b) => b.getAttribute('data-screen'))).toBe('home');
  });

  it('an unverified link is only offered in the add dialog; Add imports it without connecting', async () => {
    const { page, engine, sim } = await mainWindow({ link: link(OTHER_URL, true) });
    await waitOrSay(page, 'the configuration screen', page.waitForSelector('[data-screen-page="configuration"]', { timeout: WAIT_MS }));
    await waitOrSay(page, 'the add dialog', page.waitForSelector('[data-add-dialog]', { timeout: WAIT_MS }));
    expect(await page.$eval('[data-add-url]', (el) => (el as HTMLInputElement).value)).toBe(OTHER_URL);
    expect(subscriptions(sim)).toEqual([]);

    await page.type('[data-add-name]', 'Mine');
    expect(await page.$eval('[data-add-name]', (el) => (el as HTMLInputElement).value)).toBe('Mine');
    await page.click('[data-add-submit]');
    await modal(page, 'done');
    expect(await page.$eval('[data-apply-step="start"]', (el) => el.textContent)).toBe('Start service manually');
    await page.click('[data-apply-close]');
    await modal(page, 'none');
    await waitOrSay(page, 'the row "Mine"', page.waitForFunction(() => document.querySelector('[data-row-name]')?.textContent === 'Mine', { timeout: WAIT_MS }));
    expect(subscriptions(sim)).toEqual([expect.objectContaining({ name: 'Mine', subscription_url: OTHER_URL })]);
    expect(sim.store.savedContents()?.selected_subscription_identifier).toBeUndefined();
    expect(engine.starts).toEqual([]);
    expect(sim.host.callsOf('stop')).toEqual([]);
  });

  it('an engine that fails while a link is applied is reported in the modal, not in a dialog', async () => {
    const { page, engine, pending, sim } = await mainWindow();
    await vi.waitFor(() => expect(sim.host.listenerCount('deep_link_pending')).toBe(1));
    engine.failWith = 'sing-box exited unexpectedly (code=1)';
    pending.link = link(SUB_URL, true);
    sim.host.emit('deep_link_pending', null);
    await modal(page, 'error');
    expect(await page.$eval('[data-apply-error]', (el) => el.textContent)).toBe('sing-box exited unexpectedly (code=1)');
    expect(await page.$eval('[data-apply-step="start"]', (el) => el.getAttribute('data-step-state'))).toBe('failed');
    await vi.waitFor(() => expect(engine.state.kind).toBe('idle'));
    await page.click('[data-apply-close]');
    await modal(page, 'none');
    expect(sim.dialogs).toEqual([]);
  });
});
