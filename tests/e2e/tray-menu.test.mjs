// End to end: the main page's own tray icon and menu in the built application, on an X server of
// its own with a tray host (trayer), driven with xdotool. "Enable Proxy" connects and disconnects
// the stand-in engine; the "Developer" submenu shows from the first rebuild after the switch is
// turned on; "Dashboard" focuses the main window, which the page hears of; a reload of the page
// leaves one icon in the tray.
//
// The engine's ports are fixed (9191, 6789), so the test runs in a network namespace of its own:
// this file starts itself again under `unshare`, and everything lives in there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { eventually, importSubscription, launchApp, mainWindow, startXvfb, stop } from './support.mjs';

const run = promisify(execFile);
const INSIDE = process.env.TAVRIX_E2E_NETNS === '1';

const missing = [];
for (const tool of ['Xvfb', 'trayer', 'xdotool', 'xwininfo']) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) missing.push(tool);
}

function unshareArgs() {
  return process.getuid?.() === 0 ? ['-n'] : ['-r', '-n'];
}

if (!INSIDE) {
  const probe = spawnSync('unshare', [...unshareArgs(), 'ip', 'link', 'set', 'lo', 'up'], { encoding: 'utf8' });
  const why = missing.length
    ? `missing ${missing.join(', ')}`
    : probe.error
      ? `no network namespace: ${probe.error.message}`
      : probe.status !== 0
        ? `no network namespace: ${probe.stderr.trim()}`
        : undefined;
  test('tray menu in a network namespace of its own', { skip: why ?? false, timeout: 240_000 }, async () => {
    const self = fileURLToPath(import.meta.url);
    const env = { ...process.env, TAVRIX_E2E_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn('unshare', [...unshareArgs(), 'sh', '-c', 'ip link set lo up && exec "$0" --test --test-reporter=spec "$1"', process.execPath, self], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const code = await new Promise((resolve) => child.once('exit', (c, s) => resolve(c ?? s)));
    assert.equal(code, 0, out);
  });
} else {
  insideTests();
}

function insideTests() {
  test('Enable Proxy, the Developer submenu, and one icon after a reload', { timeout: 220_000 }, async (t) => {
    const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-tray-menu-'));
    let xvfb;
    let trayer;
    let app;
    let browser;
    const server = http.createServer((req, res) => {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ outbounds: [{ tag: 'Local node', type: 'shadowsocks', server: '127.0.0.1', server_port: 8388, method: 'aes-128-gcm', password: 'x' }] }));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(async () => {
      if (browser) await browser.disconnect();
      await stop(app?.child);
      await stop(trayer);
      await stop(xvfb);
      await new Promise((resolve) => server.close(resolve));
      await rm(tmp, { recursive: true, force: true });
    });

    const started = startXvfb();
    xvfb = started.child;
    const display = await started.display;
    const x = (cmd, args) => run(cmd, args, { env: { ...process.env, DISPLAY: display } }).then((r) => r.stdout);
    trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32'], {
      env: { ...process.env, DISPLAY: display },
      stdio: 'ignore',
    });
    await eventually(async () => ((await x('xwininfo', ['-root', '-tree'])).includes('"panel"') ? true : undefined), 'trayer');

    // The application's icons docked in trayer's panel.
    async function docked() {
      const lines = (await x('xwininfo', ['-root', '-tree'])).split('\n');
      const panel = lines.findIndex((l) => /"panel": \("panel" "trayer"\)/.test(l));
      if (panel < 0) return [];
      const indent = lines[panel].search(/\S/);
      const below = [];
      for (const line of lines.slice(panel + 1)) {
        if (line.trim() && line.search(/\S/) <= indent) break;
        const m = line.match(/^\s*(0x[0-9a-f]+) .*\("tavrix" "Tavrix"\)/);
        if (m) below.push(m[1]);
      }
      return below;
    }
    const visible = async () =>
      (await x('xdotool', ['search', '--onlyvisible', '--classname', 'tavrix']).catch(() => '')).split('\n').filter(Boolean);

    // Opens the icon's menu; answers the menu's height in pixels.
    async function openMenu() {
      const [icon] = await docked();
      const shown = await visible();
      // A click that comes right after a menu closed may be taken as the end of that menu's
      // popup: click again until the menu shows.
      let popup;
      for (let attempt = 0; attempt < 5 && !popup; attempt += 1) {
        await x('xdotool', ['mousemove', '--window', icon, '4', '4', 'click', '1']);
        popup = await eventually(async () => (await visible()).find((w) => !shown.includes(w)), 'the tray menu to open', 20).catch(() => undefined);
      }
      assert.ok(popup, 'the tray menu opens');
      const geometry = await x('xdotool', ['getwindowgeometry', popup]);
      return Number(/Geometry: \d+x(\d+)/.exec(geometry)[1]);
    }
    const keys = (...k) => x('xdotool', ['key', '--clearmodifiers', ...k]);
    const closeMenu = async () => {
      const before = (await visible()).length;
      await keys('Escape');
      await eventually(async () => ((await visible()).length < before ? true : undefined), 'the tray menu to close');
    };

    app = await launchApp(tmp, { env: { DISPLAY: display, QT_QPA_PLATFORM: 'xcb' } });
    const page = await mainWindow(app);
    browser = page.browser();
    try {
      page.on('console', (m) => {
        if (m.type() === 'error') app.output += `[page] ${m.text()}\n`;
      });
      await page.waitForSelector('.tavrix-dock');

      // The page docks its icon by itself.
      await eventually(async () => ((await docked()).length > 0 ? true : undefined), 'the page to dock its tray icon', 200);
      assert.equal((await docked()).length, 1, 'one tray icon');

      // A subscription to connect with, through the add dialog.
      await importSubscription(page, `http://127.0.0.1:${server.address().port}/sub`);
      // Select it: the tray's road has no subscription check of its own.
      await page.click('.tavrix-dock button[data-screen="home"]');
      await page.waitForSelector('[data-subscription-current]');

      const engine = () => page.evaluate(() => window.__TAVRIX__.invoke('get_engine_state').then((s) => s.kind));
      const pickEnable = async () => {
        await openMenu();
        await keys('Down', 'Down', 'Return');
      };

      // "Enable Proxy" connects ...
      await pickEnable();
      await eventually(async () => ((await engine()) === 'running' ? true : undefined), 'the engine to run', 300);
      // ... and, once the menu has caught up with the poll, disconnects.
      await new Promise((r) => setTimeout(r, 1500));
      await pickEnable();
      await eventually(async () => ((await engine()) === 'idle' ? true : undefined), 'the engine to stop', 300);

      // The Developer submenu: not there yet, and not right after the switch is turned on.
      const plain = await openMenu();
      await closeMenu();
      // Closing the menu was the pointer leaving the icon: let that rebuild end first.
      await new Promise((r) => setTimeout(r, 1500));
      await page.evaluate(async () => {
        const host = window.__TAVRIX__;
        const rid = await host.invoke('plugin:store|load', { path: 'settings.json' });
        await host.invoke('plugin:store|set', { rid, key: 'developer_toggle_key', value: true });
        await host.invoke('plugin:store|save', { rid });
      });
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(await openMenu(), plain, 'the switch alone does not rebuild the menu');
      await closeMenu();
      // That close rebuilt it: from now on the submenu is there.
      const grown = await eventually(async () => {
        const h = await openMenu();
        if (h > plain) return h;
        await closeMenu();
        await new Promise((r) => setTimeout(r, 300));
        return undefined;
      }, 'the Developer submenu', 30);
      assert.ok(grown > plain);
      // Its first item opens the log window; the back end's handler leaves the id to the page.
      await keys('Down', 'Down', 'Down', 'Down', 'Right', 'Return');
      await browser.waitForTarget((tg) => tg.url().includes('windowTag=sing-box-log'), { timeout: 20_000 });
      await eventually(async () => (/menu item "open_advanced_settings" not handled/.test(app.output) ? true : undefined), 'the back end log line');

      // "Dashboard" brings the main window back over the log window: the page hears of the focus.
      await page.evaluate(async () => {
        window.__e2eFocus = 0;
        await window.__TAVRIX__.listen('tavrix://focus', () => (window.__e2eFocus += 1));
      });
      await openMenu();
      await keys('Down', 'Return');
      await page.waitForFunction(() => window.__e2eFocus > 0, { timeout: 20_000 });

      // A reload of the main page: its old icon goes, the new page docks one.
      await page.reload();
      await page.waitForSelector('.tavrix-dock');
      await page.waitForFunction(() => window.__TAVRIX__.invoke('plugin:tray|get_by_id', { id: 'tray-2' }).then((r) => r !== null), { timeout: 20_000 });
      assert.equal(await page.evaluate(() => window.__TAVRIX__.invoke('plugin:tray|get_by_id', { id: 'tray-1' })), null);
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal((await docked()).length, 1);
    } catch (e) {
      e.message += `\n--- application output ---\n${app.output}`;
      throw e;
    }
  });
}
