// End to end: the built application, started offscreen with its own temporary folders, driven over
// the web engine's remote-debugging port.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { launchApp, mainWindow, stop, top } from './support.mjs';
import WebSocket from 'ws';


// Evaluates an expression in a page over a CDP connection of its own. (While puppeteer is
// connected it holds every new window for its debugger, and window.open would not return.)
function listTargets(devtoolsPort) {
  return new Promise((resolve, reject) => {
    http
      .get({ host: '127.0.0.1', port: devtoolsPort, path: '/json/list' }, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve(JSON.parse(body)));
      })
      .on('error', reject);
  });
}

async function rawEvaluate(devtoolsPort, pageUrl, expression) {
  const list = await listTargets(devtoolsPort);
  const target = list.find((t) => t.type === 'page' && t.url === pageUrl);
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  try {
    const reply = await new Promise((resolve) => {
      ws.on('message', (m) => {
        const msg = JSON.parse(m);
        if (msg.id === 1) resolve(msg);
      });
      ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }));
    });
    return reply.result.result.value;
  } finally {
    ws.close();
  }
}

describe('application', { timeout: 60000 }, () => {
  let tmp;
  let app;
  let browser;
  let page;
  let foreignServer;
  let foreignUrl;
  let foreignHits = 0;
  let devtoolsPort;

  before(async () => {
    tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-'));
    app = await launchApp(tmp);
    devtoolsPort = app.port;
    page = await mainWindow(app);
    browser = page.browser();
    await page.waitForFunction(() => window.__TAVRIX__ !== undefined);
    await page.evaluate(() => window.__TAVRIX__.ready);

    foreignServer = http.createServer((req, res) => {
      foreignHits += 1;
      res.setHeader('content-type', 'text/html');
      res.end('<!doctype html><title>foreign</title><p>foreign page</p>');
    });
    await new Promise((resolve) => foreignServer.listen(0, '127.0.0.1', resolve));
    foreignUrl = `http://127.0.0.1:${foreignServer.address().port}/`;
  });

  after(async () => {
    if (browser) await browser.disconnect();
    if (foreignServer) await new Promise((resolve) => foreignServer.close(resolve));
    await stop(app?.child);
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  test('the page gets the configured version through the bridge', async () => {
    const product = JSON.parse(await readFile(path.join(top, 'app-config/product.json'), 'utf8'));
    const version = await page.evaluate(() => window.__TAVRIX__.invoke('get_app_version'));
    assert.equal(version, product.version);
    assert.equal(await page.evaluate(() => window.__TAVRIX__.metadata.windowLabel), 'main');
  });

  test('calls that nothing answers reject with an error text', async () => {
    const errors = await page.evaluate(async () => {
      const host = window.__TAVRIX__;
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
      return Promise.all([
        settle(host.invoke('foo')),
        settle(host.invoke('GET_APP_VERSION')),
        settle(host.invoke('plugin:window-state|filename')),
      ]);
    });
    assert.deepEqual(errors, [
      { error: 'Command foo not found' },
      { error: 'Command GET_APP_VERSION not found' },
      { error: 'plugin window-state not found' },
    ]);
  });

  test('own commands answer through the dispatcher', async () => {
    const got = await page.evaluate(async () => {
      const host = window.__TAVRIX__;
      const icon = await host.invoke('get_tray_icon');
      const paths = await host.invoke('get_app_paths');
      const badArgs = await host.invoke('read_logs', { isError: 'yes' }).then(
        () => 'resolved',
        (e) => e,
      );
      const engine = await host.invoke('get_engine_state');
      return { pngHead: icon.slice(0, 8), iconBytes: icon.length, paths, badArgs, engine };
    });
    assert.deepEqual(got.pngHead, [137, 80, 78, 71, 13, 10, 26, 10]);
    assert.ok(got.iconBytes > 100);
    assert.ok(got.paths.config_dir.startsWith(path.join(tmp, 'config')), got.paths.config_dir);
    assert.ok(got.paths.log_dir.startsWith(tmp), got.paths.log_dir);
    assert.equal(typeof got.badArgs, 'string');
    assert.match(got.badArgs, /isError/);
    assert.deepEqual(got.engine, { kind: 'idle', epoch: 0 }); // the engine subsystem is wired by setup
  });

  test('create_window opens a second window on the tagged page, and emit_to reaches only it', async () => {
    await page.evaluate(() =>
      window.__TAVRIX__.invoke('create_window', { label: 'sing-box-log', windowTag: 'sing-box-log', title: 'Log' }),
    );
    const target = await browser.waitForTarget((t) => t.url().includes('windowTag=sing-box-log'));
    const logPage = await target.page();
    await logPage.waitForFunction(() => window.__TAVRIX__ !== undefined);
    assert.equal(await logPage.evaluate(() => window.__TAVRIX__.metadata.windowLabel), 'sing-box-log');

    // Listeners in both windows; an event addressed to the log window reaches it and not main.
    await page.evaluate(() => {
      window.__e2eMainGot = [];
      return window.__TAVRIX__.listen('e2e-to', (e) => window.__e2eMainGot.push(e.payload));
    });
    const logGot = logPage.evaluate(
      () => new Promise((resolve) => window.__TAVRIX__.listen('e2e-to', (e) => resolve(e.payload))),
    );
    await logPage.evaluate(() => window.__TAVRIX__.ready);
    await page.evaluate(() => window.__TAVRIX__.emit_to('sing-box-log', 'e2e-to', 'for the log window'));
    assert.equal(await logGot, 'for the log window');
    // A broadcast sent after it arrives in main behind anything addressed to main before.
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.__TAVRIX__.listen('e2e-fence', () => resolve());
          window.__TAVRIX__.emit('e2e-fence', null);
        }),
    );
    assert.deepEqual(await page.evaluate(() => window.__e2eMainGot), []);

    // Asking again brings the existing window forward instead of making another.
    await page.evaluate(() =>
      window.__TAVRIX__.invoke('create_window', { label: 'sing-box-log', windowTag: 'other', title: 'Log' }),
    );
    const tagged = (await browser.targets()).filter((t) => t.url().includes('windowTag='));
    assert.equal(tagged.length, 1);
  });

  test('a window with another label gets no plugin call through the bridge, and main does', async () => {
    await page.evaluate(() =>
      window.__TAVRIX__.invoke('create_window', { label: 'other', windowTag: 'other', title: 'Other' }),
    );
    const target = await browser.waitForTarget((t) => t.url().includes('windowTag=other'));
    const otherPage = await target.page();
    await otherPage.waitForFunction(() => window.__TAVRIX__ !== undefined);
    const calls = () =>
      window.__TAVRIX__.ready.then(() => {
        const host = window.__TAVRIX__;
        const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
        return Promise.all([
          settle(host.invoke('plugin:path|join', { paths: ['a', 'b'] })),
          settle(host.invoke('plugin:event|emit', { event: 'e2e-other', payload: 1 })),
          settle(host.invoke('get_app_version')),
        ]);
      });
    const other = await otherPage.evaluate(calls);
    assert.equal(other[0].error, 'plugin:path|join not allowed on window other');
    assert.equal(other[1].error, 'plugin:event|emit not allowed on window other');
    assert.equal(typeof other[2].ok, 'string');

    const main = await page.evaluate(calls);
    assert.deepEqual(main[0], { ok: 'a/b' });
    assert.deepEqual(main[1], { ok: null });
    assert.equal(main[2].ok, other[2].ok);

    // A resource made for main is freed once; the second close names an unknown id.
    const icon = await page.evaluate(async () => {
      const host = window.__TAVRIX__;
      const rid = await host.invoke('plugin:app|default_window_icon');
      await host.invoke('plugin:resources|close', { rid });
      const again = await host.invoke('plugin:resources|close', { rid }).then(
        () => 'closed twice',
        (e) => e,
      );
      return { rid: typeof rid, again };
    });
    assert.equal(icon.rid, 'number');
    assert.match(icon.again, /resource id \d+ is invalid/);

    // Refused to every window, and the back end's own events cannot be forged by a page.
    const refused = await page.evaluate(() => {
      const host = window.__TAVRIX__;
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
      return Promise.all([
        settle(host.invoke('plugin:window|create', { label: 'x' })),
        settle(host.invoke('plugin:event|emit', { event: 'engine-state', payload: { kind: 'idle', epoch: 9 } })),
      ]);
    });
    assert.deepEqual(refused, [
      { error: 'plugin:window|create not allowed: no permission of the application grants it' },
      { error: 'event engine-state is sent by the application only' },
    ]);
    // The shim's own emit drops them too: a later event arrives, the forged one never does.
    const forged = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const host = window.__TAVRIX__;
          const got = [];
          host.listen('backend-log', (e) => got.push(e.payload));
          host.listen('e2e-after-forge', () => resolve(got));
          host.emit('backend-log', [1, 'forged']).then(() => host.emit('e2e-after-forge', null));
        }),
    );
    assert.deepEqual(forged, []);
    await otherPage.evaluate(() => window.close());
  });

  test('store, database and files: one store for both windows, the migrated database, scoped files', async () => {
    await page.evaluate(() =>
      window.__TAVRIX__.invoke('create_window', { label: 'sing-box-log', windowTag: 'sing-box-log', title: 'Log' }),
    );
    const logTarget = await browser.waitForTarget((t) => t.url().includes('windowTag=sing-box-log'));
    const logPage = await logTarget.page();
    await logPage.waitForFunction(() => window.__TAVRIX__ !== undefined);
    await logPage.evaluate(() => window.__TAVRIX__.ready);

    const options = { defaults: {}, autoSave: true };
    const paths = await page.evaluate(async (options) => {
      const host = window.__TAVRIX__;
      const rid = await host.invoke('plugin:store|load', { path: 'settings.json', options });
      await host.invoke('plugin:store|set', { rid, key: 'e2e_key', value: { n: 1, text: '中文' } });
      await host.invoke('plugin:store|save', { rid });
      return host.invoke('get_app_paths');
    }, options);
    const seen = await logPage.evaluate(async (options) => {
      const host = window.__TAVRIX__;
      const rid = await host.invoke('plugin:store|load', { path: 'settings.json', options });
      return host.invoke('plugin:store|get', { rid, key: 'e2e_key' });
    }, options);
    assert.deepEqual(seen, [{ n: 1, text: '中文' }, true]);
    const file = JSON.parse(await readFile(path.join(paths.data_dir, 'settings.json'), 'utf8'));
    assert.deepEqual(file.e2e_key, { n: 1, text: '中文' });

    const db = await page.evaluate(async () => {
      const host = window.__TAVRIX__;
      const name = await host.invoke('plugin:sql|load', { db: 'sqlite:data.db' });
      const rows = await host.invoke('plugin:sql|select', {
        db: name,
        query: 'SELECT COUNT(*) AS n FROM subscriptions WHERE name = ?',
        values: ["'); DROP TABLE subscriptions; --"],
      });
      return { name, rows };
    });
    assert.deepEqual(db, { name: 'sqlite:data.db', rows: [{ n: 0 }] });

    const files = await page.evaluate(async (configDir) => {
      const host = window.__TAVRIX__;
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
      await host.invoke('plugin:fs|write_file', { path: 'e2e.json', data: '{"a":1}', options: { baseDir: 'app_config' } });
      return Promise.all([
        settle(host.invoke('plugin:fs|read_text_file', { path: `${configDir}/e2e.json` })),
        settle(host.invoke('plugin:fs|read_text_file', { path: '/etc/hostname' })),
      ]);
    }, paths.config_dir);
    assert.deepEqual(files[0], { ok: '{"a":1}' });
    assert.equal(files[1].error, 'forbidden path: /etc/hostname');
  });

  test('the app scheme serves the entry page for paths that name no file', async () => {
    const got = await page.evaluate(async () => {
      // XMLHttpRequest: Qt 6.4 does not let fetch() reach a custom scheme.
      const text = (url) =>
        new Promise((resolve) => {
          const x = new XMLHttpRequest();
          x.open('GET', url);
          x.onload = () => resolve({ status: x.status, type: x.getResponseHeader('content-type'), body: x.responseText });
          x.onerror = () => resolve({ status: 'network error' });
          x.send();
        });
      return {
        index: await text('/index.html'),
        deep: await text('/settings/advanced'),
        encoded: await text('/index%2Ehtml'),
        script: (await text(document.querySelector('script[type="module"]').src)).type,
      };
    });
    assert.equal(got.index.status, 200);
    assert.match(got.index.type, /^text\/html/);
    assert.equal(got.deep.body, got.index.body);
    assert.equal(got.encoded.body, got.index.body);
    assert.match(got.script, /^text\/javascript/);
  });

  test('a page event reaches the listeners of its window through the back end', async () => {
    const received = await page.evaluate(async () => {
      const host = window.__TAVRIX__;
      const got = new Promise((resolve) => {
        host.listen('e2e-ping', (e) => resolve({ event: e.event, payload: e.payload }));
      });
      await host.emit('e2e-ping', { n: 1, text: '中文' });
      return got;
    });
    assert.deepEqual(received, { event: 'e2e-ping', payload: { n: 1, text: '中文' } });
  });

  test('the window refuses to navigate to another origin and keeps its bridge', async () => {
    await assert.rejects(page.goto(foreignUrl, { waitUntil: 'load', timeout: 10000 }), /ERR_ABORTED/);
    assert.match(page.url(), /^tavrix:\/\/localhost\//);
    assert.equal(foreignHits, 0);
    assert.equal(await page.evaluate(() => window.location.origin), 'tavrix://localhost');
    assert.equal(await page.evaluate(() => typeof window.__TAVRIX__.invoke), 'function');
  });

  test('a document of another origin inside the page sees neither the bridge nor its transport', async () => {
    const framed = () =>
      page.evaluate(
        () =>
          new Promise((resolve) => {
            const frame = document.createElement('iframe');
            const done = (v) => {
              frame.remove();
              resolve(v);
            };
            setTimeout(() => done('no answer'), 1000);
            window.addEventListener('message', (e) => done({ origin: e.origin, data: e.data }), { once: true });
            frame.sandbox = 'allow-scripts'; // an opaque origin
            frame.srcdoc =
              '<script>parent.postMessage({ host: typeof window.__TAVRIX__, qt: typeof qt }, "*")<\/script>';
            document.body.appendChild(frame);
          }),
      );
    // The page's own policy, which the frame inherits, runs no script in it.
    assert.equal(await framed(), 'no answer');
    // Past that policy, the shell still keeps the bridge out of any frame.
    await page.setBypassCSP(true);
    try {
      assert.deepEqual(await framed(), { origin: 'null', data: { host: 'undefined', qt: 'undefined' } });
    } finally {
      await page.setBypassCSP(false);
    }
  });

  // The last one runs without puppeteer.
  test('a page opens no window of another origin', async () => {
    await browser.disconnect();
    browser = undefined;
    const pages = async () => (await listTargets(devtoolsPort)).filter((t) => t.type === 'page').length;
    const before = await pages();
    const result = await rawEvaluate(
      devtoolsPort,
      'tavrix://localhost/index.html',
      `(() => {
        window.open(${JSON.stringify(foreignUrl)});
        const a = document.createElement('a');
        a.href = ${JSON.stringify(foreignUrl)};
        a.target = '_blank';
        document.body.appendChild(a);
        a.click();
        a.remove();
        return window.location.origin;
      })()`,
    );
    assert.equal(result, 'tavrix://localhost');
    // A new window would exist by now: window.open creates it before it returns.
    assert.equal(await pages(), before);
    assert.equal(foreignHits, 0);
  });
});
