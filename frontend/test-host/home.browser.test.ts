// @vitest-environment node
/**
 * The home screen of the built page in a real browser, against the host simulator with a
 * simulated back end and a control interface on an ephemeral loopback port: connect and
 * disconnect, a failed start, an engine exit with code 1, a taken port with the repair dialog,
 * the node switch with delay tests, and the traffic stream cut in the middle of a line.
 */

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'puppeteer-core';
import { build } from 'vite';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { haveChromium, launchBrowser, type TestBrowser } from './browser';
import { engineSim, startControlApi, type ControlApi, type EngineSim } from './engine-sim';
import { startSimulator, type Simulator } from './simulator';

const root = fileURLToPath(new URL('..', import.meta.url));
// A build of its own: the other browser suites build theirs at the same time.
const distDir = mkdtempSync(join(tmpdir(), 'tavrix-hostsim-'));

let browser: TestBrowser;
let sim: Simulator | undefined;
let control: ControlApi | undefined;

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
  await control?.close();
  sim = undefined;
  control = undefined;
});

const NODES = [
  { tag: '東京 01', type: 'shadowsocks', server: '127.0.0.1', server_port: 1, method: 'aes-128-gcm', password: 'x' },
  { tag: 'Osaka', type: 'trojan', server: '127.0.0.1', server_port: 2, password: 'y' },
];

/** The main window on the home screen with one stored subscription, and the simulated engine. */
async function homeScreen(settings: Record<string, unknown> = {}, more: { id: string; name: string; nodes: unknown[] }[] = []): Promise<{ page: Page; engine: EngineSim; sim: Simulator; control: ControlApi }> {
  const api = await startControlApi();
  control = api;
  const late: { sim?: Simulator } = {};
  const engine = engineSim(api, () => late.sim!.host);
  const host = await startSimulator({ distDir, settings, handlers: { ...engine.handlers, ping_google: () => true } });
  late.sim = host;
  sim = host;
  host.sql.db.run(
    'INSERT INTO subscriptions (identifier, name, subscription_url, official_website, used_traffic, total_traffic, expire_time, last_update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
    ['w1', 'Work', 'https://sub.test/w', 'http://provider.test', 0, 0, Date.now() + 86_400_000, Date.now()],
  );
  host.sql.db.run('INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)', ['w1', JSON.stringify({ outbounds: NODES })]);
  for (const m of more) {
    host.sql.db.run('INSERT INTO subscriptions (identifier, name, expire_time) VALUES (?, ?, ?)', [m.id, m.name, Date.now() + 86_400_000]);
    host.sql.db.run('INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)', [m.id, JSON.stringify({ outbounds: m.nodes })]);
  }
  const page = await browser.open(`${host.url}/index.html?tavrixControlPort=${api.port}`);
  await page.waitForSelector('[data-tile]');
  // The subscription list has loaded once the picker shows the row.
  await page.waitForSelector('[data-subscription-current]');
  return { page, engine, sim: host, control: api };
}

/** Waits for a condition the back end or the page reaches; generous for a busy machine. */
const eventually = <T>(check: () => T | Promise<T>) => vi.waitFor(check, { timeout: 15_000, interval: 50 });
const phase = (page: Page, p: string) => page.waitForSelector(`.tavrix-home[data-phase="${p}"]`);
const text = (page: Page, selector: string) => page.$eval(selector, (el) => el.textContent);
const messages = (s: Simulator) => s.dialogs.map((d) => d.message);
const written = (engine: EngineSim) => JSON.parse(engine.files.get('config.json') ?? '{}') as { outbounds: { tag: string }[]; route: { rules: unknown[] } };
const cmds = (engine: EngineSim) => engine.calls.map((c) => c.cmd);

describe.skipIf(!haveChromium)('home screen in the browser', { timeout: 30_000 }, () => {
  afterAll(() => {
    expect(browser.offLoopback).toEqual([]);
  });

  it('connects, shows the engine running with its rates, and disconnects', async () => {
    const { page, engine, control } = await homeScreen();
    expect(await text(page, '[data-status-text]')).toBe('Not connected');
    expect(await page.$eval('[data-tile]', (b) => b.getAttribute('aria-pressed'))).toBe('false');

    await page.click('[data-tile]');
    await phase(page, 'on');
    expect(await text(page, '[data-status-text]')).toBe('Connected');
    expect(await page.$eval('[data-tile]', (b) => b.getAttribute('aria-pressed'))).toBe('true');
    const start = engine.calls.find((c) => c.cmd === 'start');
    expect(start?.args).toMatchObject({ mode: 'SystemProxy', path: 'C:\\Users\\me\\AppData\\Roaming\\tavrix\\config.json' });
    // The engine runs the file the page wrote, with the secret the page's requests carry.
    expect(written(engine).outbounds.map((o) => o.tag)).toEqual(expect.arrayContaining(['ExitGateway', '東京 01', 'Osaka']));

    // Rates arrive through the traffic stream, here with a sample cut in the middle of its line.
    await control.streamsOpen('/traffic');
    await control.sendChunks('/traffic', ['{"up":15', '36,"down":2048}\n{"up":3145728,', '"down":0}\n']);
    await page.waitForFunction(() => document.querySelector('[data-rate="up"]')?.textContent === '↑ 3.0 MB/s');
    expect(await text(page, '[data-rate="down"]')).toBe('↓ 0.0 B/s');
    expect(control.requests.filter((r) => !r.authorized)).toEqual([]);

    await page.click('[data-tile]');
    await phase(page, 'idle');
    expect(await text(page, '[data-status-text]')).toBe('Not connected');
    expect(engine.calls.map((c) => c.cmd)).toEqual(['start', 'stop']);
    expect(await page.$('[data-rates]')).toBeNull();
    expect(await text(page, '[data-node-picker="stopped"]')).toBe('Not started');
  });

  it('a failed start shows the reason once and then clears the failure', async () => {
    const { page, engine, sim } = await homeScreen();
    engine.nextStart = { kind: 'fail', reason: 'spawn failed: no such file' };
    await page.click('[data-tile]');
    // starting (1), failed (2), and idle (3) once the dialog was closed.
    await eventually(() => expect(engine.state()).toEqual({ kind: 'idle', epoch: 3 }));
    await eventually(() => expect(messages(sim)).toHaveLength(2));
    expect([...messages(sim)].sort()).toEqual(['Connect failed: spawn failed: no such file', 'Failed to start VPN service']);
    expect(sim.host.callsOf('clear_engine_error')).toHaveLength(1);
    await phase(page, 'idle');
    expect(await page.$eval('[data-tile]', (b) => (b as HTMLButtonElement).disabled)).toBe(false);
    expect(messages(sim).filter((m) => String(m).includes('spawn failed'))).toHaveLength(1);
  });

  it('an engine exit with code 1 shows both output buffers', async () => {
    const { page, engine, sim } = await homeScreen();
    engine.nextStart = { kind: 'exit', code: 1, stdout: 'INFO[0000] sing-box started\n', stderr: 'FATAL[0001] dial tcp: 连接被拒绝' };
    await page.click('[data-tile]');
    await eventually(() => expect(messages(sim)).toContain('Connect failed: sing-box exited unexpectedly (code=1)'));
    await eventually(() =>
      expect(messages(sim)).toContain(
        'Connect failed, please restart your computer if the issue persists\n\nINFO[0000] sing-box started\n\n\nFATAL[0001] dial tcp: 连接被拒绝',
      ),
    );
    expect(sim.dialogs.every((d) => d.title === 'Error' && d.kind === 'error')).toBe(true);
    await phase(page, 'idle');
  });

  it('a taken port opens the repair dialog, which ends the holders only after Clean up', async () => {
    const { page, engine } = await homeScreen();
    engine.portHolders = [4242, 5151];
    await page.click('[data-tile]');
    await page.waitForSelector('[data-prestart-dialog][data-phase="detecting"]');
    expect(await page.$$eval('[data-repair-pid]', (els) => els.map((e) => e.textContent))).toEqual(['Orphan process 4242', 'Orphan process 5151']);
    expect(await text(page, '[data-repair-title]')).toBe('Clean Up Orphan Processes');
    expect(engine.calls).toEqual([]);

    // The dialog's phases go by on page timers: the page itself notes each one it shows.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { repairSeen: string[] }).repairSeen = seen;
      new MutationObserver(() => {
        const d = document.querySelector('[data-prestart-dialog]');
        const marks = Array.from(document.querySelectorAll('[data-step]'), (e) => e.getAttribute('data-mark')).join(',');
        const now = d ? `${d.getAttribute('data-phase')} ${marks} ${document.querySelector('[data-repair-title]')?.textContent}` : 'closed';
        if (seen[seen.length - 1] !== now) seen.push(now);
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await page.click('[data-repair-confirm]');
    await phase(page, 'on');
    const seen = await page.evaluate(() => (window as unknown as { repairSeen: string[] }).repairSeen);
    expect(seen).toEqual([
      'killing done,active,idle Clean Up Orphan Processes',
      'verifying done,done,active Clean Up Orphan Processes',
      'success done,done,done Repaired, starting service',
      'closed',
    ]);
    expect(engine.calls).toEqual([
      { cmd: 'kill_orphans', args: { port: 6789 } },
      expect.objectContaining({ cmd: 'start' }),
    ]);
  });

  it('a clean-up that leaves the port taken fails, and Close drops the connect', async () => {
    const { page, engine } = await homeScreen({ proxy_port_key: 7890 });
    engine.portHolders = [4242];
    engine.killFrees = false;
    await page.click('[data-tile]');
    await page.waitForSelector('[data-repair-confirm]');
    await page.click('[data-repair-confirm]');
    await page.waitForSelector('[data-prestart-dialog][data-phase="failed"]');
    expect(await text(page, '[data-repair-title]')).toBe('Port is occupied and Tavrix cannot stop the process. Startup aborted.');
    expect(await page.$$eval('[data-step]', (els) => els.map((e) => e.getAttribute('data-mark')))).toEqual(['done', 'done', 'error']);
    expect(await page.$('[data-repair-pid]')).toBeNull();

    await page.click('[data-repair-close]');
    await page.waitForFunction(() => document.querySelector('[data-prestart-dialog]') === null);
    expect(engine.calls).toEqual([{ cmd: 'kill_orphans', args: { port: 7890 } }]);
    // The next press opens a fresh dialog, waiting for the user again.
    await page.click('[data-tile]');
    await page.waitForSelector('[data-prestart-dialog][data-phase="detecting"] [data-repair-confirm]');
    expect(engine.calls).toHaveLength(1);
  });

  it('switches the node in the engine and shows each node’s delay test', async () => {
    const { page, control } = await homeScreen();
    control.delays = { '東京 01': 42, Osaka: 'timeout', auto: 87 };
    await page.click('[data-tile]');
    await phase(page, 'on');
    await page.waitForSelector('[data-node-picker="list"]');
    // The group's first member is the template's "auto", shown by its message.
    await page.waitForFunction(() => document.querySelector('[data-select-menu="node"] .tavrix-select-card [data-delay]')?.textContent === '87ms');
    expect(await text(page, '[data-select-menu="node"] .tavrix-select-card .tavrix-node-name')).toBe('Auto');

    await page.click('[data-select-menu="node"] .tavrix-select-card');
    await page.waitForSelector('[data-select-list="node"]');
    expect(await page.$$eval('[data-select-list="node"] [data-option]', (els) => els.map((e) => e.getAttribute('data-option')))).toEqual(['auto', '東京 01', 'Osaka']);
    await page.waitForFunction(() => document.querySelector('[data-option="東京 01"] [data-delay]')?.textContent === '42ms');
    // An unknown delay shows "-" and reads as a timeout after a while.
    await page.waitForFunction(() => document.querySelector('[data-option="Osaka"] [data-delay]')?.textContent === 'Timeout');

    await page.click('[data-option="Osaka"]');
    await page.waitForFunction(() => document.querySelector('[data-select-menu="node"] .tavrix-select-card .tavrix-node-name')?.textContent === 'Osaka');
    expect(control.selected).toBe('Osaka');
    expect(control.requests.filter((r) => r.line === 'PUT /proxies/ExitGateway')).toHaveLength(1);
    expect(control.requests.every((r) => r.authorized)).toBe(true);
  });

  it('a long node list tests the delays of the nodes on screen, and of the others once they are scrolled to', async () => {
    const many = Array.from({ length: 60 }, (_, i) => ({ tag: `Node ${i + 1}`, type: 'shadowsocks', server: '127.0.0.1', server_port: 100 + i, method: 'aes-128-gcm', password: 'x' }));
    const { page, control } = await homeScreen({ selected_subscription_identifier: 'big' }, [{ id: 'big', name: 'Big', nodes: many }]);
    control.delays = { 'Node 60': 60 };
    await page.click('[data-tile]');
    await phase(page, 'on');
    await page.waitForSelector('[data-node-picker="list"]');
    await page.click('[data-select-menu="node"] .tavrix-select-card');
    await page.waitForFunction(() => document.querySelector('[data-option="Node 1"] [data-delay]')?.textContent === '100ms');
    const asked = () =>
      new Set(control.requests.flatMap((r) => /^GET \/proxies\/(.+)\/delay$/.exec(r.line)?.slice(1).map(decodeURIComponent) ?? []));
    // The list shows a handful of rows; the rest of the 60 are not asked for.
    expect(asked().size).toBeGreaterThan(1);
    expect(asked().size).toBeLessThan(20);
    expect(asked().has('Node 60')).toBe(false);

    await page.$eval('[data-option="Node 60"]', (e) => e.scrollIntoView());
    await page.waitForFunction(() => document.querySelector('[data-option="Node 60"] [data-delay]')?.textContent === '60ms');
    expect(asked().has('Node 60')).toBe(true);
  });

  it('the rules/global switch only stores the mode while stopped, and rebuilds and restarts a running engine', async () => {
    const { page, engine, sim } = await homeScreen();
    await page.waitForFunction(() => document.querySelector('[data-mode="rules"]')?.getAttribute('data-active') === 'true');
    await page.click('[data-mode="global"]');
    await eventually(() => expect(sim.store.savedContents()?.rule_mode_key).toBe('global'));
    expect(engine.calls).toEqual([]);

    await page.click('[data-mode="rules"]');
    await page.click('[data-tile]');
    await phase(page, 'on');
    const rulesCount = written(engine).route.rules.length;
    await page.click('[data-mode="global"]');
    // Outside TUN mode on Windows a reload is a stop and a new start on the rebuilt file.
    await eventually(() => expect(cmds(engine)).toEqual(['start', 'stop', 'start']));
    await phase(page, 'on');
    expect(written(engine).route.rules.length).toBeLessThan(rulesCount);
    expect(await page.$eval('[data-mode="global"]', (b) => b.getAttribute('data-active'))).toBe('true');
  });

  it('a new subscription while running is built and started; a stale stored choice is corrected quietly', async () => {
    const { page, engine, sim } = await homeScreen({ selected_subscription_identifier: 'gone' }, [
      { id: 'h1', name: 'Home', nodes: [{ tag: 'Berlin', type: 'trojan', server: '127.0.0.1', server_port: 3, password: 'z' }] },
    ]);
    await eventually(() => expect(sim.store.contents().selected_subscription_identifier).toBe('w1'));
    expect(await text(page, '[data-subscription-current]')).toBe('Work');
    await page.click('[data-tile]');
    await phase(page, 'on');

    await page.click('[data-select-menu="subscription"] .tavrix-select-card');
    await page.waitForSelector('[data-select-list="subscription"]');
    expect(await page.$$eval('[data-select-list="subscription"] [data-option]', (els) => els.map((e) => e.textContent))).toEqual([
      expect.stringMatching(/^WorkExpired at \d+\/\d+\/\d+$/),
      expect.stringMatching(/^HomeExpired at /),
    ]);
    await page.click('[data-option="h1"]');
    await eventually(() => expect(cmds(engine)).toEqual(['start', 'stop', 'start']));
    expect(sim.store.contents().selected_subscription_identifier).toBe('h1');
    expect(written(engine).outbounds.map((o) => o.tag)).toContain('Berlin');
    expect(written(engine).outbounds.map((o) => o.tag)).not.toContain('Osaka');
    await phase(page, 'on');
  });
});
