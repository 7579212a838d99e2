// End to end: the back end's tray items on an X server of its own with a tray host (trayer). A
// page script docks an icon whose menu holds "show" and "quit" (the ids the back end's menu
// handler acts on); the menu is opened with a click and an item chosen with the keyboard.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { eventually, launchApp, mainWindow, startXvfb, stop } from './support.mjs';

const run = promisify(execFile);

const missing = [];
for (const tool of ['Xvfb', 'trayer', 'xdotool', 'xwininfo']) {
  try {
    await run('sh', ['-c', `command -v ${tool}`]);
  } catch {
    missing.push(tool);
  }
}

describe('tray items of the back end', { timeout: 90000, skip: missing.length ? `missing ${missing.join(', ')}` : false }, () => {
  let tmp;
  let xvfb;
  let trayer;
  let app;
  let browser;
  let page;
  let display;
  let icon;

  const x = (cmd, args) => run(cmd, args, { env: { ...process.env, DISPLAY: display } }).then((r) => r.stdout);

  // The application's icons docked in trayer's panel.
  async function dockedWindows() {
    const tree = await x('xwininfo', ['-root', '-tree']);
    const lines = tree.split('\n');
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

  const visibleWindows = async () =>
    (await x('xdotool', ['search', '--onlyvisible', '--classname', 'tavrix']).catch(() => '')).split('\n').filter(Boolean)
      .length;

  // Opens the icon's menu and picks its n-th item with the keyboard.
  // A click that comes right after a menu closed can be swallowed by the tray host: click again
  // until the menu shows.
  async function pick(n) {
    const shown = await visibleWindows();
    await eventually(
      async () => {
        await x('xdotool', ['mousemove', '--window', icon, '4', '4', 'click', '1']);
        for (let i = 0; i < 10; i += 1) {
          if ((await visibleWindows()) > shown) return true;
          await new Promise((r) => setTimeout(r, 100));
        }
        return undefined;
      },
      'the tray menu to open',
      10,
    );
    await x('xdotool', ['key', '--clearmodifiers', ...Array(n).fill('Down'), 'Return']);
  }

  before(async () => {
    tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-shell-tray-'));
    const started = startXvfb();
    xvfb = started.child;
    display = await started.display;
    trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32'], {
      env: { ...process.env, DISPLAY: display },
      stdio: 'ignore',
    });
    await eventually(async () => ((await x('xwininfo', ['-root', '-tree'])).includes('"panel"') ? true : undefined), 'trayer');

    app = await launchApp(tmp, { args: ['--silent'], env: { DISPLAY: display, QT_QPA_PLATFORM: 'xcb' } });
    page = await mainWindow(app);
    browser = page.browser();
    await page.waitForFunction(() => window.__TAVRIX__ !== undefined);
    await page.evaluate(() => window.__TAVRIX__.ready);

    // The main page docks its own icon first.
    await eventually(async () => ((await dockedWindows()).length > 0 ? true : undefined), "the main page's icon");
    const beforeIds = await dockedWindows();
    const before = beforeIds.length;
    await page.evaluate(async () => {
      const host = window.__TAVRIX__;
      const image = await host.invoke('get_tray_icon');
      const [menu] = await host.invoke('plugin:menu|new', {
        kind: 'Menu',
        options: {
          items: [
            { id: 'show', text: 'Show' },
            { id: 'quit', text: 'Quit' },
          ],
        },
      });
      await host.invoke('plugin:tray|new', { options: { id: 'e2e-shell', icon: image, menu: [menu, 'Menu'] } });
    });
    const docked = await eventually(async () => {
      const now = await dockedWindows();
      return now.length > before ? now : undefined;
    }, 'the tray icon to dock');
    icon = docked.find((id) => !beforeIds.includes(id));
  });

  after(async () => {
    if (browser) await browser.disconnect();
    await stop(app?.child);
    await stop(trayer);
    await stop(xvfb);
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  test('"show" brings the hidden main window forward', async () => {
    assert.equal(await page.evaluate(() => document.visibilityState), 'hidden');
    await pick(1);
    await page.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000 });
    assert.doesNotMatch(app.output, /menu item "show" not handled/);
  });

  test('"quit" ends the application with exit code 0', async () => {
    await browser.disconnect();
    browser = undefined;
    const exited = new Promise((resolve) => app.child.once('exit', (code, signal) => resolve({ code, signal })));
    await pick(2);
    assert.deepEqual(await exited, { code: 0, signal: null }, app.output);
    // The whole quit routine ran: the engine stop and both closing lines.
    assert.match(app.output, /Quitting application\.\.\.[\s\S]*Proxy stopped successfully\.[\s\S]*Application stopped successfully\./);
  });
});
