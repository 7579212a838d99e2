// End to end: a subscription added by URL on the configuration screen of the built application,
// fetched from a local HTTP server through the back end's real download command, stored in the
// real database and listed.
//
// The download races public DNS resolvers before it fetches, so the whole test runs in a network
// namespace of its own that has nothing but loopback: no packet can leave the machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtemp, rm, stat } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { importSubscription, launchApp, mainWindow, stop } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const thisFile = fileURLToPath(import.meta.url);
const inNamespace = process.env.TAVRIX_E2E_NETNS === '1';

function canUnshare() {
  const probe = spawnSync('unshare', ['-n', '--', 'true']);
  return probe.status === 0;
}

if (!inNamespace) {
  // Runs this file again inside a fresh network namespace and reports its outcome.
  test('adding a subscription by URL (in a loopback-only network namespace)', { skip: !canUnshare() && 'cannot create a network namespace here' }, () => {
    // The inner run is a test run of its own, not a child reporting to this one.
    const env = { ...process.env, TAVRIX_E2E_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync(
      'unshare',
      ['-n', '--', 'sh', '-c', 'ip link set lo up && exec "$0" --test --test-reporter=spec "$1"', process.execPath, thisFile],
      { env, encoding: 'utf8', timeout: 150_000 },
    );
    assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
  });
} else {
  test('a subscription added by URL is fetched by the back end, stored and listed', { timeout: 120_000 }, async (t) => {
    const served = [];
    const server = http.createServer((req, res) => {
      served.push({ url: req.url, agent: req.headers['user-agent'] });
      res.setHeader('content-type', 'application/json');
      res.setHeader('subscription-userinfo', 'upload=1048576; download=1048576; total=10737418240; expire=4102444800');
      res.setHeader('content-disposition', 'attachment; filename=Local%20Sub');
      res.end(JSON.stringify({ outbounds: [{ type: 'shadowsocks', tag: 'node-1', server: '127.0.0.1', server_port: 8388 }] }));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => new Promise((resolve) => server.close(resolve)));
    const subUrl = `http://127.0.0.1:${server.address().port}/api/sub?token=e2e`;

    const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-sub-'));
    t.after(() => rm(tmp, { recursive: true, force: true }));
    // The page's information lines too reach standard error.
    const app = await launchApp(tmp, { env: { QT_LOGGING_RULES: 'js.info=true' } });
    const { child } = app;
    t.after(async () => {
      await stop(child);
    });

    const page = await mainWindow(app);
    const browser = page.browser();
    t.after(() => browser.disconnect());
    try {
      await page.waitForSelector('.tavrix-dock', { timeout: 30_000 });
      await importSubscription(page, subUrl);
      await page.waitForFunction(() => document.querySelector('[data-row-name]')?.textContent === 'Local Sub', { timeout: 30_000 });
    } catch (e) {
      const modal = await page.$eval('[data-dl-apply-modal]', (el) => el.textContent).catch(() => 'no modal');
      throw new Error(`${e.message}\nmodal: ${modal}\n${app.output}`);
    }
    assert.match(await page.$eval('[data-row-usage]', (el) => el.textContent), /^2MB \/ 10GB · \d+ Days$/);
    assert.equal(served.length, 1);
    assert.equal(served[0].url, '/api/sub?token=e2e');
    // The page's console lines name the address without its token.
    assert.match(app.output, /\[import\] fetch done status=200 .*url=http:\/\/127\.0\.0\.1:\d+ \(path\+query 18 chars\)/);
    assert.doesNotMatch(app.output, /token=e2e/);
    assert.match(served[0].agent, /^SFL\/\S+ \(linux /);

    // What the screen lists is what the database holds.
    const rows = await page.evaluate(async () => {
      const host = window.__TAVRIX__;
      const db = await host.invoke('plugin:sql|load', { db: 'sqlite:data.db' });
      return host.invoke('plugin:sql|select', {
        db,
        query: 'SELECT s.name, s.subscription_url, s.used_traffic, s.total_traffic, c.config_content FROM subscriptions s JOIN subscription_configs c ON c.identifier = s.identifier',
        values: [],
      });
    });
    assert.deepEqual(rows, [
      {
        name: 'Local Sub',
        subscription_url: subUrl,
        used_traffic: 2097152,
        total_traffic: 10737418240,
        config_content: '{"outbounds":[{"server":"127.0.0.1","server_port":8388,"tag":"node-1","type":"shadowsocks"}]}',
      },
    ]);
  });

  test('a large subscription is stored whole without passing through the page, and its delete gives the pages back', { timeout: 120_000 }, async (t) => {
    const outbounds = [];
    for (let i = 0; outbounds.length * 160 < 12 * 1024 * 1024; i += 1) {
      outbounds.push({ tag: `node-${i}`, type: 'shadowsocks', server: `198.51.100.${i % 250}`, server_port: 8388 + (i % 1000), password: `p${i}-${'x'.repeat(60)}` });
    }
    const body = JSON.stringify({ route: { final: 'auto' }, outbounds });
    // What the database must hold: the same value, compact, every object's keys in order.
    const sorted = (v) =>
      Array.isArray(v) ? v.map(sorted) : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;
    const stored = JSON.stringify(sorted(JSON.parse(body)));
    const server = http.createServer((req, res) => {
      res.setHeader('content-type', 'application/json');
      res.end(body);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => new Promise((resolve) => server.close(resolve)));
    const subUrl = `http://127.0.0.1:${server.address().port}/big`;

    const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-sub-'));
    t.after(() => rm(tmp, { recursive: true, force: true }));
    const app = await launchApp(tmp);
    t.after(() => stop(app.child));
    const page = await mainWindow(app);
    const browser = page.browser();
    t.after(() => browser.disconnect());
    await page.waitForSelector('.tavrix-dock', { timeout: 30_000 });
    // The largest text the page's JSON reads and writes (the bridge's calls and answers go
    // through them as text).
    await page.evaluate(() => {
      const { parse, stringify } = JSON;
      window.__largestJson = 0;
      JSON.parse = function (text, ...rest) {
        window.__largestJson = Math.max(window.__largestJson, String(text).length);
        return parse.call(JSON, text, ...rest);
      };
      JSON.stringify = function (...args) {
        const out = stringify.apply(JSON, args);
        window.__largestJson = Math.max(window.__largestJson, out?.length ?? 0);
        return out;
      };
    });
    try {
      await importSubscription(page, subUrl);
    } catch (e) {
      throw new Error(`${e.message}\n${app.output}`);
    }
    const largest = await page.evaluate(() => window.__largestJson);
    assert.ok(largest > 0 && largest < 64 * 1024, `the page handled a JSON text of ${largest} bytes`);

    const paths = await page.evaluate(() => window.__TAVRIX__.invoke('get_app_paths', {}));
    const dbFile = path.join(paths.config_dir, 'data.db');
    const check = await page.evaluate(async (want) => {
      const host = window.__TAVRIX__;
      const db = await host.invoke('plugin:sql|load', { db: 'sqlite:data.db' });
      return host.invoke('plugin:sql|select', {
        db,
        query: 'SELECT length(config_content) AS n, config_content = ? AS same FROM subscription_configs',
        values: [want],
      });
    }, stored);
    assert.deepEqual(check, [{ n: stored.length, same: 1 }]);
    const full = (await stat(dbFile)).size;
    assert.ok(full > stored.length, `database of ${full} bytes`);

    // The configuration screen's delete: the row and its pages.
    await page.click('[data-subscription-row]');
    await page.waitForSelector('[data-row-actions] button:nth-child(3)');
    await page.click('[data-row-actions] button:nth-child(3)');
    await page.waitForFunction(() => !document.querySelector('[data-subscription-row]'), { timeout: 30_000 });
    const deadline = Date.now() + 10_000;
    while ((await stat(dbFile)).size > 1024 * 1024 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.ok((await stat(dbFile)).size <= 1024 * 1024, `database still ${(await stat(dbFile)).size} bytes after the delete`);
  });
}

