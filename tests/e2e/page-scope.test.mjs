// End to end: what a page can reach and what the application leaves on disk, in the built
// application with its own temporary folders: secrets stay with the user, the SQL plugin stays in
// its file, a document of another origin hears nothing, HTTP requests end, shell commands check
// their arguments, and the shell's diagnostics reach the application log.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { launchApp, mainWindow, stop } from './support.mjs';

const mode = async (p) => (await stat(p)).mode & 0o777;

describe('page scope and secrets on disk', { timeout: 90000 }, () => {
  let tmp;
  let app;
  let browser;
  let page;
  let configDir;
  let dataDir;
  let stalling;
  let stallingUrl;

  before(async () => {
    tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-scope-'));
    app = await launchApp(tmp);
    page = await mainWindow(app);
    browser = page.browser();
    await page.waitForFunction(() => window.__TAVRIX__ !== undefined);
    await page.evaluate(() => window.__TAVRIX__.ready);
    const paths = await page.evaluate(() => window.__TAVRIX__.invoke('get_app_paths'));
    configDir = paths.config_dir;
    dataDir = paths.data_dir;

    // A server that takes requests and never answers them.
    stalling = http.createServer(() => {});
    await new Promise((resolve) => stalling.listen(0, '127.0.0.1', resolve));
    stallingUrl = `http://127.0.0.1:${stalling.address().port}/`;
  });

  after(async () => {
    if (browser) await browser.disconnect();
    if (stalling) {
      stalling.closeAllConnections();
      await new Promise((resolve) => stalling.close(resolve));
    }
    await stop(app?.child);
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  test('the configuration, the settings and the database are the user’s alone, in folders of the user’s', async () => {
    await page.evaluate(async () => {
      const host = window.__TAVRIX__;
      await host.invoke('plugin:fs|write_text_file', {
        path: 'config.json',
        data: '{"experimental":{"clash_api":{"secret":"s"}}}',
        options: { baseDir: 'app_config' },
      });
      const rid = await host.invoke('plugin:store|load', {
        path: 'settings.json',
        options: { defaults: {}, autoSave: false },
      });
      await host.invoke('plugin:store|set', { rid, key: 'e2e_key', value: 'e2e' });
      await host.invoke('plugin:store|save', { rid });
    });
    assert.equal(await mode(configDir), 0o700);
    assert.equal(await mode(dataDir), 0o700);
    assert.equal(await mode(path.join(configDir, 'config.json')), 0o600);
    assert.equal(await mode(path.join(configDir, 'data.db')), 0o600);
    assert.equal(await mode(path.join(dataDir, 'settings.json')), 0o600);
  });

  test('the database plugin reaches no file but its own', async () => {
    const elsewhere = path.join(tmp, 'elsewhere.db');
    const errors = await page.evaluate(async (target) => {
      const host = window.__TAVRIX__;
      await host.invoke('plugin:sql|load', { db: 'sqlite:data.db' });
      const settle = (p) => p.then(() => 'ran', (e) => String(e));
      return Promise.all(
        ['ATTACH DATABASE ? AS other', 'VACUUM INTO ?'].map((query) =>
          settle(host.invoke('plugin:sql|execute', { db: 'sqlite:data.db', query, values: [target] })),
        ),
      );
    }, elsewhere);
    for (const e of errors) assert.match(e, /authoriz/); // "not authorized", "authorization denied"
    assert.equal(existsSync(elsewhere), false);
  });

  test('a document of another origin in an app window hears no event', async () => {
    await page.evaluate(() =>
      window.__TAVRIX__.invoke('create_window', { label: 'e2e-probe', windowTag: 'e2e-probe', title: 'Probe' }),
    );
    const target = await browser.waitForTarget((t) => t.url().includes('windowTag=e2e-probe'));
    const probe = await target.page();
    await probe.waitForFunction(() => window.__TAVRIX__ !== undefined);
    // A navigation elsewhere is refused; one to about:blank is not asked about and keeps the transport.
    await assert.rejects(probe.goto(stallingUrl, { timeout: 10000 }), /ERR_ABORTED/);
    await probe.evaluate(() => {
      window.location.href = 'about:blank';
    });
    await probe.waitForFunction(() => window.location.href === 'about:blank');
    assert.equal(await probe.evaluate(() => typeof qt.webChannelTransport), 'object');
    await probe.evaluate(() => {
      window.__heard = [];
      qt.webChannelTransport.onmessage = (m) => window.__heard.push(String(m.data));
    });

    // Broadcast twice from main; main hears both, so both were sent to every window.
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          let n = 0;
          window.__TAVRIX__.listen('e2e-broadcast', () => (n += 1) === 2 && resolve());
          window.__TAVRIX__.emit('e2e-broadcast', { secret: 1 });
          window.__TAVRIX__.emit('e2e-broadcast', { secret: 2 });
        }),
    );
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await probe.evaluate(() => window.__heard), []);
  });

  test('a request that gets no answer ends at its time limit', async () => {
    const error = await page.evaluate(async (url) => {
      const host = window.__TAVRIX__;
      const rid = await host.invoke('plugin:http|fetch', {
        clientConfig: { method: 'GET', url, headers: [], data: null, timeout: 300 },
      });
      return host.invoke('plugin:http|fetch_send', { rid }).then(() => 'answered', (e) => String(e));
    }, stallingUrl);
    assert.equal(error, 'request timed out after 300 ms');
  });

  test('shell commands check their arguments before they reach the desktop', async () => {
    const errors = await page.evaluate(async (missing) => {
      const host = window.__TAVRIX__;
      const settle = (p) => p.then(() => 'done', (e) => String(e));
      return Promise.all([
        settle(host.invoke('open_directory', { path: missing })),
        settle(host.invoke('create_window', { label: 'x'.repeat(129), windowTag: 't', title: 'T' })),
      ]);
    }, path.join(tmp, 'not-there'));
    assert.deepEqual(errors, [
      `Failed to open directory: ${path.join(tmp, 'not-there')} does not exist`,
      'Failed to create window: window labels may be at most 128 characters long',
    ]);
  });

  test('the shell’s diagnostics are in the application log', async () => {
    const paths = await page.evaluate(() => window.__TAVRIX__.invoke('get_app_paths'));
    const log = await readFile(path.join(paths.log_dir, 'Tavrix.log'), 'utf8');
    assert.match(log, /\[velmo_sing_box_lib::shell::window\] refused navigation of a page to http:\/\/127\.0\.0\.1:/);
    assert.match(log, /\[velmo_sing_box_lib::shell::shell\] window e2e-probe created/);
  });
});
