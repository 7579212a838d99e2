// End to end: TUN mode in the built application against the Linux stand-ins of the service
// manager, the elevation and the machine registry (each in this test's own folder). The settings
// screen switches to TUN mode; connecting installs the TUN service through an elevated run of the
// application itself, starts it with the runtime copy of the configuration, and the service runs
// the stand-in engine and points the physical interface's DNS at the TUN gateway. Disconnecting
// stops the service, which gives the interface its own DNS back; no service or engine process is
// left. A disconnect the frozen service does not answer leaves the run shown connected. A run
// whose engine is killed ends the same way, reported by the service watchdog as a failure.
// A third run ends with the application and the service killed (kill -9): the interface keeps the
// dead gateway until the next start of the application, which has the service restore it through
// its restore-only start, without elevation, and logs it.
//
// The service runs only the engine copy in its own folder whose digest the installation recorded
// (engine.sha256); the test puts that copy there itself, as the installation does.
//
// The engine's control port is fixed (9191): the test runs in a network namespace of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdir, mkdtemp, readFile, readdir, readlink, rm, writeFile } from 'node:fs/promises';
import { createHash } from 'node:crypto';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { appBinary, eventually, importSubscription, inOwnNetworkNamespace, launchApp, mainWindow, stop } from './support.mjs';

const INTERFACES = 'SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces';
const PHYSICAL = '{11111111-2222-3333-4444-555555555555}';
const VIRTUAL = '{99999999-8888-7777-6666-555555555555}';
const USER_DNS = '198.51.100.53';
const GATEWAY = '172.19.0.1';

function registryFixture() {
  const network = { '{4D36E972-E325-11CE-BFC1-08002BE10318}': {
    [PHYSICAL]: { Connection: { Name: 'Ethernet' } },
    [VIRTUAL]: { Connection: { Name: 'wintun userspace tunnel' } },
  } };
  return {
    SYSTEM: { CurrentControlSet: {
      Services: { Tcpip: { Parameters: { Interfaces: {
        [PHYSICAL]: { IPAddress: ['198.51.100.10'], DhcpIPAddress: '', NameServer: USER_DNS },
        [VIRTUAL]: { IPAddress: ['203.0.113.10'], DhcpIPAddress: '', NameServer: '' },
      } } } },
      Control: { Network: network },
    } },
  };
}

function interfaceValue(registry, guid, name) {
  return registry.SYSTEM.CurrentControlSet.Services.Tcpip.Parameters.Interfaces[guid][name];
}

/** Processes whose executable lies under one of `dirs` (the service copy, the shipped engine). */
async function processesUnder(dirs) {
  const found = [];
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const exe = await readlink(`/proc/${pid}/exe`);
      const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
      if (stat.split(') ')[1]?.startsWith('Z')) continue;
      if (dirs.some((d) => exe.startsWith(d + path.sep)) && !exe.endsWith('/tavrix')) found.push(`${pid} ${exe}`);
    } catch {
      // gone meanwhile, or not ours to look at
    }
  }
  return found;
}

const inside = await inOwnNetworkNamespace(fileURLToPath(import.meta.url), 'TUN road in a network namespace of its own', 240_000);
if (inside) {
  test('TUN mode: connect through the service, DNS overridden, disconnect restores it', { timeout: 210_000 }, async (t) => {
    const tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-tun-'));
    const system = path.join(tmp, 'system');
    const registryFile = path.join(system, 'hklm.json');
    const programData = path.join(tmp, 'ProgramData');
    const serviceFolder = path.join(programData, 'Tavrix', 'service');
    await mkdir(path.join(tmp, 'tmp'), { recursive: true });
    await mkdir(system, { recursive: true });
    await writeFile(registryFile, JSON.stringify(registryFixture(), null, 2));
    // The engine copy beside the service, with its digest.
    await mkdir(serviceFolder, { recursive: true });
    await copyFile(path.join(path.dirname(appBinary), 'sing-box'), path.join(serviceFolder, 'sing-box'));
    const engineDigest = createHash('sha256').update(await readFile(path.join(serviceFolder, 'sing-box'))).digest('hex');
    await writeFile(path.join(serviceFolder, 'engine.sha256'), engineDigest);

    const server = http.createServer((req, res) => {
      res.setHeader('content-type', 'application/json');
      res.setHeader('subscription-userinfo', 'upload=0; download=1048576; total=10737418240; expire=4102444800');
      res.end(JSON.stringify({ outbounds: [{ tag: 'Local node', type: 'shadowsocks', server: '127.0.0.1', server_port: 8388, method: 'aes-128-gcm', password: 'x' }] }));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

    let app;
    let browser;
    t.after(async () => {
      if (browser) await browser.disconnect();
      await stop(app?.child);
      await new Promise((resolve) => server.close(resolve));
      for (const p of await processesUnder([serviceFolder])) process.kill(Number(p.split(' ')[0]), 'SIGKILL');
      await rm(tmp, { recursive: true, force: true });
    });

    const appEnv = {
      TMPDIR: path.join(tmp, 'tmp'),
      TAVRIX_STANDIN_SYSTEM_DIR: system,
      TAVRIX_STANDIN_REGISTRY: registryFile,
      TAVRIX_SERVICE_STATE_DIR: path.join(system, 'services'),
      ProgramData: programData,
    };
    app = await launchApp(tmp, { env: appEnv });
    const page = await mainWindow(app);
    browser = page.browser();
    page.on('console', (m) => {
      if (m.type() === 'error') app.output += `[page] ${m.text()}\n`;
    });
    await page.waitForSelector('.tavrix-dock');

    try {
      // A subscription to connect with.
      await importSubscription(page, `http://127.0.0.1:${server.address().port}/sub`);

      // TUN mode from the settings screen.
      await page.click('.tavrix-dock button[data-screen="settings"]');
      await page.waitForSelector('[data-settings-row="proxy"] [data-proxy-mode-badge]');
      await page.click('[data-settings-row="proxy"]');
      await page.waitForSelector('[data-sheet="proxy"] [data-choice="tun"]');
      await page.click('[data-sheet="proxy"] [data-choice="tun"]');
      await page.click('[data-sheet="proxy"] [data-sheet-confirm]');
      await page.waitForFunction(() => document.querySelector('[data-proxy-mode-badge]')?.getAttribute('data-proxy-mode-badge') === 'tun');

      // Connect: installation, service start, engine running.
      await page.click('.tavrix-dock button[data-screen="home"]');
      await page.waitForSelector('[data-subscription-current]');
      await page.click('[data-tile]');
      await page.waitForSelector('.tavrix-home[data-phase="on"]', { timeout: 60_000 });
      assert.equal(await page.$eval('[data-status-text]', (e) => e.textContent), 'Connected');

      const invoke = (cmd) => page.evaluate((c) => window.__TAVRIX__.invoke(c).catch((e) => `error: ${e}`), cmd);
      assert.equal(await invoke('engine_probe'), 'running');
      // The engine runs the runtime copy: the effective configuration is that copy's text.
      const effective = JSON.parse(await invoke('read_effective_config'));
      assert.ok(effective.inbounds.some((i) => i.type === 'tun'), JSON.stringify(effective.inbounds));
      const runtimeCopies = (await readdir(path.join(tmp, 'config'), { recursive: true })).filter((n) => /runtime-[0-9a-f-]{36}\.json$/.test(n));
      assert.equal(runtimeCopies.length, 1, runtimeCopies.join(', '));

      // The service runs its engine copy on its copy of the runtime configuration, and the
      // physical interface asks the gateway.
      const engines = await processesUnder([serviceFolder]);
      assert.ok(engines.some((p) => p.endsWith('/tun-service')), engines.join('\n'));
      assert.ok(engines.some((p) => p.endsWith('/sing-box')), engines.join('\n'));
      assert.deepEqual(await processesUnder([path.dirname(appBinary)]), [], 'nothing runs from the application folder');
      let registry = JSON.parse(await readFile(registryFile, 'utf8'));
      assert.equal(interfaceValue(registry, PHYSICAL, 'NameServer'), GATEWAY);
      assert.equal(interfaceValue(registry, VIRTUAL, 'NameServer'), '');

      // Disconnect: the service stops, DNS is the user's again, nothing is left running.
      await page.click('[data-tile]');
      await page.waitForSelector('.tavrix-home[data-phase="idle"]', { timeout: 30_000 });
      await eventually(async () => {
        registry = JSON.parse(await readFile(registryFile, 'utf8'));
        return interfaceValue(registry, PHYSICAL, 'NameServer') === USER_DNS ? true : undefined;
      }, 'the user DNS restored');
      assert.equal(interfaceValue(registry, VIRTUAL, 'NameServer'), '');
      await eventually(async () => ((await processesUnder([path.dirname(appBinary), serviceFolder])).length === 0 ? true : undefined),
        'no service or engine process');
      assert.equal(await invoke('engine_probe'), 'available');
      assert.ok(app.output.includes('[service] TavrixTunService started'), app.output);
      assert.ok(app.output.includes('[service] TavrixTunService stop requested'), app.output);

      // Connected again, and the service stops answering (stopped with SIGSTOP): the disconnect
      // cannot finish, so the application does not show "Not connected" while the engine and the
      // DNS change remain; once the service goes on, it ends and its end is reported.
      await page.click('[data-tile]');
      await page.waitForSelector('.tavrix-home[data-phase="on"]', { timeout: 60_000 });
      const frozen = (await processesUnder([serviceFolder])).find((p) => p.endsWith('/tun-service'));
      assert.ok(frozen, 'the service runs');
      const frozenPid = Number(frozen.split(' ')[0]);
      process.kill(frozenPid, 'SIGSTOP');
      try {
        await page.click('[data-tile]');
        await eventually(async () => (app.output.includes('the TUN service did not stop') ? true : undefined),
          'the stop timing out', 300);
        await page.waitForSelector('.tavrix-home[data-phase="on"]', { timeout: 10_000 });
        assert.equal(await page.$eval('[data-status-text]', (e) => e.textContent), 'Connected');
        registry = JSON.parse(await readFile(registryFile, 'utf8'));
        assert.equal(interfaceValue(registry, PHYSICAL, 'NameServer'), GATEWAY);
      } finally {
        process.kill(frozenPid, 'SIGCONT');
      }
      // The stop it was sent is taken now: the service ends, and that end is reported.
      await page.waitForSelector('.tavrix-home[data-phase="idle"]', { timeout: 30_000 });
      await eventually(async () => {
        registry = JSON.parse(await readFile(registryFile, 'utf8'));
        return interfaceValue(registry, PHYSICAL, 'NameServer') === USER_DNS ? true : undefined;
      }, 'the user DNS restored after the late stop');
      await eventually(async () => ((await processesUnder([path.dirname(appBinary), serviceFolder])).length === 0 ? true : undefined),
        'no service or engine process after the late stop');

      // Again, and this time the engine dies under the service: the service gives the DNS back and
      // ends, the watchdog reports the end as a failure (the failure box, as for an engine that
      // dies in system-proxy mode), and the application shows it disconnected.
      await page.click('[data-tile]');
      await page.waitForSelector('.tavrix-home[data-phase="on"]', { timeout: 60_000 });
      assert.ok(app.output.includes('[service] freshness = UpToDate'), app.output);
      registry = JSON.parse(await readFile(registryFile, 'utf8'));
      assert.equal(interfaceValue(registry, PHYSICAL, 'NameServer'), GATEWAY);
      const engine = (await processesUnder([serviceFolder])).find((p) => p.endsWith('/sing-box'));
      assert.ok(engine, 'the engine runs');
      process.kill(Number(engine.split(' ')[0]), 'SIGKILL');
      await page.waitForSelector('.tavrix-home[data-phase="idle"]', { timeout: 30_000 });
      assert.ok(app.output.includes('[win-svc-watchdog] service transitioned to stopped'), app.output);
      await eventually(async () => (app.output.includes('[monitor] intent=Fail reason=unexpected_exit') ? true : undefined),
        'the end reported as a failure');
      await eventually(async () => {
        registry = JSON.parse(await readFile(registryFile, 'utf8'));
        return interfaceValue(registry, PHYSICAL, 'NameServer') === USER_DNS ? true : undefined;
      }, 'the user DNS restored after the engine died');
      await eventually(async () => ((await processesUnder([path.dirname(appBinary), serviceFolder])).length === 0 ? true : undefined),
        'no service or engine process after the crash');

      // Once more, and this time the application and the service are killed: DNS stays on the
      // dead gateway with the service's backup, until the application starts again.
      await page.click('[data-tile]');
      await page.waitForSelector('.tavrix-home[data-phase="on"]', { timeout: 60_000 });
      await browser.disconnect();
      browser = undefined;
      app.child.kill('SIGKILL');
      await new Promise((resolve) => (app.child.exitCode !== null || app.child.signalCode !== null ? resolve() : app.child.once('exit', resolve)));
      const service = (await processesUnder([serviceFolder])).find((p) => p.endsWith('/tun-service'));
      assert.ok(service, 'the service runs');
      process.kill(Number(service.split(' ')[0]), 'SIGKILL');
      await eventually(async () => ((await processesUnder([serviceFolder])).length === 0 ? true : undefined),
        'no service or engine process after kill -9');
      registry = JSON.parse(await readFile(registryFile, 'utf8'));
      assert.equal(interfaceValue(registry, PHYSICAL, 'NameServer'), GATEWAY);
      assert.ok((await readdir(serviceFolder)).includes('dns-backup.json'));

      app = await launchApp(tmp, { env: appEnv });
      await eventually(async () => {
        registry = JSON.parse(await readFile(registryFile, 'utf8'));
        return interfaceValue(registry, PHYSICAL, 'NameServer') === USER_DNS ? true : undefined;
      }, 'the user DNS restored at the next start', 300);
      await eventually(async () => (app.output.includes('[dns] DNS restored by the TUN service') ? true : undefined),
        'the restore logged');
      assert.ok(!(await readdir(serviceFolder)).includes('dns-backup.json'));
      assert.ok(!app.output.includes('requesting UAC elevation'), app.output);
    } catch (e) {
      e.message += `\n--- application output ---\n${app.output}`;
      throw e;
    }
  });
}
