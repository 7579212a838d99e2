// End to end: a local update server offers a signed build. On its first start the main window
// checks at once, downloads and verifies the build, and the home screen shows the updater button
// and the settings screen the ready row. The installation then records the launch (Linux has no
// installer to run) and the application ends through its quit routine with exit code 0.
//
// The server speaks HTTPS with a test authority, and the build's key is a throwaway minisign key
// made here; development builds take both from TAVRIX_TEST_UPDATE_* variables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { launchApp, mainWindow } from './support.mjs';

function makeCertificates(dir) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Test CA']);
  run(['req', ...ec, '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=127.0.0.1']);
  return writeFile(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\n').then(() =>
    run(['x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'leaf.pem', '-days', '2', '-extfile', 'ext.cnf']),
  );
}

/** A minisign key pair: the public key file's base64, and a signer of files. */
function minisignKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const keyId = crypto.randomBytes(8);
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const keyLine = Buffer.concat([Buffer.from('Ed'), keyId, raw]).toString('base64');
  const pubkey = Buffer.from(`untrusted comment: minisign public key\n${keyLine}\n`).toString('base64');
  const sign = (file, comment) => {
    const digest = crypto.createHash('blake2b512').update(file).digest();
    const sig = crypto.sign(null, digest, privateKey);
    const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey);
    const text =
      'untrusted comment: signature\n' +
      `${Buffer.concat([Buffer.from('ED'), keyId, sig]).toString('base64')}\n` +
      `trusted comment: ${comment}\n${global.toString('base64')}\n`;
    return Buffer.from(text).toString('base64');
  };
  return { pubkey, sign };
}

test('a signed update is found, downloaded, shown and installed through the quit routine', { timeout: 150_000 }, async (t) => {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-update-'));
  t.after(() => rm(tmp, { recursive: true, force: true }));
  await makeCertificates(tmp);
  const key = minisignKey();
  const installer = crypto.randomBytes(3 * 1024 * 1024);
  let manifest = '';
  const seen = [];
  const server = https.createServer(
    { key: await readFile(path.join(tmp, 'leaf.key')), cert: await readFile(path.join(tmp, 'leaf.pem')) },
    (req, res) => {
      seen.push(`${req.url} stage=${req.headers.stage}`);
      if (req.url === '/latest') {
        res.setHeader('content-type', 'application/json');
        res.end(manifest);
      } else {
        res.end(installer);
      }
    },
  );
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  const base = `https://127.0.0.1:${server.address().port}`;
  manifest = JSON.stringify({
    version: '99.0.0',
    notes: 'A test build',
    pub_date: '2026-12-17T00:00:00Z',
    platforms: { 'linux-x86_64': { url: `${base}/tavrix-99.0.0.bin`, signature: key.sign(installer, 'version:99.0.0 file:tavrix-99.0.0.bin') } },
  });

  const app = await launchApp(tmp, {
    env: {
      TAVRIX_TEST_UPDATE_ENDPOINTS: `${base}/missing ${base}/latest`,
      TAVRIX_TEST_UPDATE_PUBKEY: key.pubkey,
      TAVRIX_TEST_UPDATE_CA: path.join(tmp, 'ca.pem'),
    },
  });
  const { child } = app;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let browser;
  t.after(async () => {
    if (browser) await browser.disconnect().catch(() => undefined);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });

  const page = await mainWindow(app);
  browser = page.browser();
  try {
    await page.waitForSelector('.tavrix-dock');

    // First start: the check runs at once, the build is downloaded and verified in the background.
    await page.waitForSelector('.tavrix-updater-button', { timeout: 60_000 });
    assert.ok(seen.includes('/latest stage=latest'), seen.join(', '));
    await page.click('.tavrix-dock button[data-screen="settings"]');
    await page.waitForSelector('[data-settings-row="update"]');
    const row = await page.$eval('[data-settings-row="update"]', (e) => e.textContent);
    assert.match(row, /Install New Update/);
    assert.match(row, /v99\.0\.0/);

    // The installation: the host's updater is asked as the page's install sequence does, after
    // the confirmation (a native dialog this run cannot press).
    const answer = await page.evaluate(async () => {
      const host = window.__TAVRIX__;
      const info = await host.invoke('plugin:updater|check', { timeout: 5000, headers: [['stage', 'latest']] });
      const bytes = await host.invoke('plugin:updater|download', { rid: info.rid, onEvent: host.transformCallback(() => undefined) });
      // The application quits right after its answer: nothing waits for it here.
      void host.invoke('plugin:updater|install', { updateRid: info.rid, bytesRid: bytes }).catch(() => undefined);
      return 'sent';
    });
    assert.equal(answer, 'sent');
    await browser.disconnect().catch(() => undefined);
    browser = undefined;
    const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), 20_000))]);
    assert.deepEqual(end, { code: 0, signal: null });
    // The quit routine ran (engine stopped, system proxy cleared when it was set).
    for (const line of ['installer of 99.0.0 started; quitting', '[exit] process exit: quitting', 'Application stopped successfully.'])
      assert.ok(app.output.includes(line), `missing "${line}"`);

    const record = path.join(tmp, 'data', 'io.velmonet.tavrix', 'update-launches.log');
    assert.ok(existsSync(record), 'the launch was recorded');
    const launch = JSON.parse((await readFile(record, 'utf8')).trim().split('\n').pop());
    assert.equal(path.basename(launch.installer), 'tavrix-99.0.0.bin');
    assert.deepEqual(await readFile(launch.installer), installer);
  } catch (e) {
    e.message += `\n--- application output ---\n${app.output}`;
    throw e;
  }
});

// Quitting while an update download hangs on a server that stopped sending: the transfer is
// cancelled and the application ends at once, with exit code 0 and without a crash (before, the
// exit waited for the download's 30-minute limit and then crashed on a reply to the gone windows).
for (const how of ['SIGTERM', 'process exit']) {
  test(`${how} during a stalled update download exits 0 within 2 s`, { timeout: 120_000 }, async (t) => {
    const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-update-stall-'));
    t.after(() => rm(tmp, { recursive: true, force: true }));
    await makeCertificates(tmp);
    const key = minisignKey();
    const installer = crypto.randomBytes(4 * 1024 * 1024);
    let manifest = '';
    let downloadStarted;
    const started = new Promise((resolve) => (downloadStarted = resolve));
    const server = https.createServer(
      { key: await readFile(path.join(tmp, 'leaf.key')), cert: await readFile(path.join(tmp, 'leaf.pem')) },
      (req, res) => {
        if (req.url === '/latest') {
          res.setHeader('content-type', 'application/json');
          res.end(manifest);
          return;
        }
        // The head and a first piece, then nothing more.
        res.writeHead(200, { 'content-length': installer.length });
        res.write(installer.subarray(0, 64 * 1024), () => downloadStarted());
      },
    );
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    });
    const base = `https://127.0.0.1:${server.address().port}`;
    manifest = JSON.stringify({
      version: '99.0.0',
      platforms: { 'linux-x86_64': { url: `${base}/stalled.bin`, signature: key.sign(installer, 'version:99.0.0 file:stalled.bin') } },
    });

    const app = await launchApp(tmp, {
      env: {
        TAVRIX_TEST_UPDATE_ENDPOINTS: `${base}/latest`,
        TAVRIX_TEST_UPDATE_PUBKEY: key.pubkey,
        TAVRIX_TEST_UPDATE_CA: path.join(tmp, 'ca.pem'),
      },
    });
    const { child } = app;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
    t.after(() => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    });
    let browser;
    try {
      const page = await mainWindow(app);
      browser = page.browser();
      await Promise.race([started, exited.then(() => Promise.reject(new Error('the application ended first')))]);
      // Let the download settle into its wait for more bytes.
      await new Promise((r) => setTimeout(r, 500));
      const t0 = Date.now();
      if (how === 'SIGTERM') {
        child.kill('SIGTERM');
      } else {
        // The application may be gone before the evaluation's own answer comes back.
        await page
          .evaluate(() => void window.__TAVRIX__.invoke('plugin:process|exit', { code: 0 }).catch(() => undefined))
          .catch((e) => {
            if (!/Target closed|Session closed|Connection closed/.test(String(e?.message))) throw e;
          });
      }
      await browser.disconnect().catch(() => undefined);
      browser = undefined;
      const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), 10_000))]);
      assert.notEqual(end, 'still running', 'the application did not end');
      assert.deepEqual({ code: end.code, signal: end.signal }, { code: 0, signal: null });
      assert.ok(end.at - t0 < 2_000, `took ${end.at - t0} ms`);
      assert.ok(app.output.includes('Application stopped successfully.'));
    } catch (e) {
      e.message += `\n--- application output ---\n${app.output}`;
      throw e;
    } finally {
      if (browser) await browser.disconnect().catch(() => undefined);
    }
  });
}
