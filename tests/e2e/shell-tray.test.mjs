// End to end: the back end's tray items on an X server of its own with a tray host (trayer). A
// page script docks an icon whose menu holds "show" and "quit" (the ids the back end's menu
// handler acts on); the menu is opened with a click and an item chosen with the keyboard.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const appBinary = process.env.TAVRIX_APP ?? path.join(top, 'build/bin/tavrix');
const run = promisify(execFile);

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function waitForDevtools(port, child) {
  return new Promise((resolve, reject) => {
    let done = false;
    const onExit = (code, signal) => {
      done = true;
      reject(new Error(`application exited early (code ${code}, signal ${signal})`));
    };
    child.once('exit', onExit);
    const attempt = () => {
      if (done) return;
      const req = http.get({ host: '127.0.0.1', port, path: '/json/version' }, (res) => {
        res.resume();
        if (res.statusCode === 200) {
          done = true;
          child.off('exit', onExit);
          resolve();
        } else setTimeout(attempt, 100);
      });
      req.on('error', () => setTimeout(attempt, 100));
    };
    attempt();
  });
}

// Xvfb on a display number it picks itself; resolves with ":N".
function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited (code ${code})`)));
  });
  return { child, display };
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await exited;
}

// The tray host and the icon appear asynchronously, with no signal visible from outside the X
// server: probe until `probe` answers something other than undefined.
async function eventually(probe, what, tries = 100) {
  for (let i = 0; i < tries; i += 1) {
    const got = await probe();
    if (got !== undefined) return got;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`gave up waiting for ${what}`);
}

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
  let child;
  let browser;
  let page;
  let display;
  let output = '';
  let icon;

  const x = (cmd, args) => run(cmd, args, { env: { ...process.env, DISPLAY: display } }).then((r) => r.stdout);

  // The windows docked in trayer's panel.
  async function dockedWindows() {
    const tree = await x('xwininfo', ['-root', '-tree']);
    const lines = tree.split('\n');
    const panel = lines.findIndex((l) => /"panel": \("panel" "trayer"\)/.test(l));
    if (panel < 0) return [];
    const indent = lines[panel].search(/\S/);
    const below = [];
    for (const line of lines.slice(panel + 1)) {
      if (line.trim() && line.search(/\S/) <= indent) break;
      const m = line.match(/^\s*(0x[0-9a-f]+) /);
      if (m) below.push(m[1]);
    }
    return below;
  }

  const visibleWindows = async () =>
    (await x('xdotool', ['search', '--onlyvisible', '--classname', 'tavrix']).catch(() => '')).split('\n').filter(Boolean)
      .length;

  // Opens the icon's menu and picks its n-th item with the keyboard.
  async function pick(n) {
    const shown = await visibleWindows();
    await x('xdotool', ['mousemove', '--window', icon, '4', '4', 'click', '1']);
    await eventually(async () => ((await visibleWindows()) > shown ? true : undefined), 'the tray menu to open');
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

    const port = await freePort();
    child = spawn(appBinary, ['--silent'], {
      cwd: tmp,
      env: {
        ...process.env,
        DISPLAY: display,
        QT_QPA_PLATFORM: 'xcb',
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        XDG_CONFIG_HOME: path.join(tmp, 'config'),
        XDG_DATA_HOME: path.join(tmp, 'data'),
        XDG_CACHE_HOME: path.join(tmp, 'cache'),
        XDG_RUNTIME_DIR: tmp,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    try {
      await waitForDevtools(port, child);
    } catch (e) {
      throw new Error(`${e.message}\n${output}`);
    }
    browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    const target = await browser.waitForTarget((t) => t.url().startsWith('tavrix://localhost/index.html'));
    page = await target.page();
    await page.waitForFunction(() => window.__TAVRIX__ !== undefined);
    await page.evaluate(() => window.__TAVRIX__.ready);

    const before = (await dockedWindows()).length;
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
    icon = docked[docked.length - 1];
  });

  after(async () => {
    if (browser) await browser.disconnect();
    await stop(child);
    await stop(trayer);
    await stop(xvfb);
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  test('"show" brings the hidden main window forward', async () => {
    assert.equal(await page.evaluate(() => document.visibilityState), 'hidden');
    await pick(1);
    await page.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000 });
    assert.doesNotMatch(output, /menu item "show" not handled/);
  });

  test('"quit" ends the application with exit code 0', async () => {
    await browser.disconnect();
    browser = undefined;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    await pick(2);
    assert.deepEqual(await exited, { code: 0, signal: null }, output);
    // The whole quit routine ran: the engine stop and both closing lines.
    assert.match(output, /Quitting application\.\.\.[\s\S]*Proxy stopped successfully\.[\s\S]*Application stopped successfully\./);
  });
});
