// End to end: the tray icon that the main page makes, on an X server of its own with a tray host
// (trayer), clicked with xdotool; the icon's events and the menu's clicks come back to the page,
// and the back end's menu handler sees the menu's clicks too.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { eventually, launchApp, mainWindow, startXvfb, stop } from './support.mjs';

const run = promisify(execFile);

const tools = ['Xvfb', 'trayer', 'xdotool', 'xwininfo'];
const missing = [];
for (const tool of tools) {
  try {
    await run('sh', ['-c', `command -v ${tool}`]);
  } catch {
    missing.push(tool);
  }
}

describe('tray icon', { timeout: 90000, skip: missing.length ? `missing ${missing.join(', ')}` : false }, () => {
  let tmp;
  let xvfb;
  let trayer;
  let app;
  let browser;
  let page;
  let display;

  const x = (cmd, args) => run(cmd, args, { env: { ...process.env, DISPLAY: display } }).then((r) => r.stdout);

  // The windows docked in trayer's panel, as xwininfo lists them ("id" "name": ("instance" "class")).
  async function dockedWindows() {
    const tree = await x('xwininfo', ['-root', '-tree']);
    const lines = tree.split('\n');
    const panel = lines.findIndex((l) => /"panel": \("panel" "trayer"\)/.test(l));
    if (panel < 0) return [];
    const indent = lines[panel].search(/\S/);
    const below = [];
    for (const line of lines.slice(panel + 1)) {
      if (line.trim() && line.search(/\S/) <= indent) break;
      const m = line.match(/^\s*(0x[0-9a-f]+) .*\("([^"]*)" "([^"]*)"\)/);
      if (m) below.push({ id: m[1], instance: m[2], klass: m[3] });
    }
    return below;
  }

  before(async () => {
    tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-tray-'));
    const started = startXvfb();
    xvfb = started.child;
    display = await started.display;
    trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32'], {
      env: { ...process.env, DISPLAY: display },
      stdio: 'ignore',
    });
    // The panel exists once trayer holds the tray selection.
    await eventually(async () => ((await x('xwininfo', ['-root', '-tree'])).includes('"panel"') ? true : undefined), 'trayer');

    app = await launchApp(tmp, { env: { DISPLAY: display, QT_QPA_PLATFORM: 'xcb' } });
    page = await mainWindow(app);
    browser = page.browser();
    await page.waitForFunction(() => window.__TAVRIX__ !== undefined);
    await page.evaluate(() => window.__TAVRIX__.ready);
  });

  after(async () => {
    if (browser) await browser.disconnect();
    await stop(app?.child);
    await stop(trayer);
    await stop(xvfb);
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  test('a page script docks a tray icon whose clicks come back to the page and to the back end', async () => {
    // The main page docks its own icon first.
    await eventually(async () => ((await dockedWindows()).some((w) => w.klass === 'Tavrix') ? true : undefined), "the main page's icon");
    const beforeIds = (await dockedWindows()).map((w) => w.id);
    const before = beforeIds.length;
    const made = await page.evaluate(async () => {
      const host = window.__TAVRIX__;
      window.__e2eTray = { icon: [], items: [] };
      const iconChannel = host.transformCallback((e) => window.__e2eTray.icon.push(e));
      const itemChannel = host.transformCallback((id) => window.__e2eTray.items.push(id));
      const icon = await host.invoke('get_tray_icon');
      const [menu] = await host.invoke('plugin:menu|new', {
        kind: 'Menu',
        options: {
          items: [
            { id: 'enable', text: 'Enable Proxy', checked: false, handler: itemChannel },
            { id: 'copy_proxy', text: 'Copy Env', handler: itemChannel },
          ],
        },
      });
      const [rid, id] = await host.invoke('plugin:tray|new', {
        options: { id: 'e2e', icon, menu: [menu, 'Menu'], tooltip: 'Tavrix' },
        handler: iconChannel,
      });
      return { rid, id, found: await host.invoke('plugin:tray|get_by_id', { id: 'e2e' }) };
    });
    assert.equal(made.id, 'e2e');
    assert.equal(made.found, made.rid);

    // The icon docks in the tray host's panel: the system tray is there and the icon uses it.
    const docked = await eventually(async () => {
      const now = await dockedWindows();
      return now.length > before ? now : undefined;
    }, 'the tray icon to dock');
    const icon = docked.find((w) => w.klass === 'Tavrix' && !beforeIds.includes(w.id));

    // A left click: the page hears it, and the menu opens (the default); keys pick the second item.
    const visible = async () =>
      (await x('xdotool', ['search', '--onlyvisible', '--classname', 'tavrix']).catch(() => '')).split('\n').filter(Boolean).length;
    const shown = await visible();
    await x('xdotool', ['mousemove', '--window', icon.id, '4', '4', 'click', '1']);
    const click = await page.waitForFunction(() => window.__e2eTray.icon[0], { timeout: 10000 }).then((h) => h.jsonValue());
    assert.equal(click.type, 'Click');
    assert.equal(click.button, 'Left');
    assert.equal(click.id, 'e2e');
    await eventually(async () => ((await visible()) > shown ? true : undefined), 'the tray menu to open');
    await x('xdotool', ['key', '--clearmodifiers', 'Down', 'Down', 'Return']);
    await page.waitForFunction(() => window.__e2eTray.items.length > 0, { timeout: 10000 });
    assert.deepEqual(await page.evaluate(() => window.__e2eTray.items), ['copy_proxy']);
    // The back end's menu handler saw the same click (it leaves the page's items to the page).
    await eventually(async () => (/menu item "?copy_proxy"? not handled/.test(app.output) ? true : undefined), 'the back end log line');

    // Removing it takes the icon out of the tray.
    assert.equal(await page.evaluate(() => window.__TAVRIX__.invoke('plugin:tray|remove_by_id', { id: 'e2e' })), true);
    await eventually(async () => ((await dockedWindows()).length === before ? true : undefined), 'the tray icon to go');
  });
});
