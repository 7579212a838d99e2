import { describe, expect, it, vi } from 'vitest';
import type { EngineState, OsType } from '../bridge';
import type { TemplateMode } from '../config/template-mode';
import { fakePage } from '../test-support/page';
import { createConnectionControl, type RepairState } from './connection-control';
import { createEngineClient, START_FAILED_TEXT, type EngineClientDeps } from './engine-client';

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** A page whose host answers the engine commands; `start` and the build can be replaced per test. */
function enginePage(settings: Record<string, unknown> = {}, os: OsType = 'windows') {
  const page = fakePage({ clash_api_secret_key: 'abcdef012345abcdef012345', ...settings });
  page.host
    .handle('plugin:path|resolve_directory', () => '/cfg')
    .handle('plugin:path|join', ({ paths }) => paths.join('/'))
    .handle('plugin:os|os_type', () => os)
    .handle('plugin:dialog|message', () => null)
    .handle('start', () => null)
    .handle('stop', () => null)
    .handle('is_running', () => true)
    .handle('reload_config', () => 'Configuration reloaded successfully')
    .handle('prestart_check', () => ({ port_occupied: false, orphan_pids: [] }));
  const built: { mode: TemplateMode; identifier: string | undefined }[] = [];
  const deps: EngineClientDeps = {
    build: async (mode, identifier) => {
      built.push({ mode, identifier });
    },
    sleep: async () => undefined,
  };
  return { ...page, built, deps };
}

const engineCmds = (calls: { cmd: string }[]) =>
  calls.map((c) => c.cmd).filter((c) => ['start', 'stop', 'reload_config', 'prestart_check'].includes(c));

describe('engine_client.start', () => {
  it.each([
    { stored: 'tun', mode: 'TunProxy' },
    { stored: 'system', mode: 'SystemProxy' },
    { stored: 'manual', mode: 'ManualProxy' },
  ])('stored mode $stored starts $mode on config.json', async ({ stored, mode }) => {
    const { host, deps } = enginePage({ proxy_mode_key: stored });
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    await createEngineClient(deps).start();
    expect(host.callsOf('start').map((c) => c.args)).toEqual([{ app: 'main', path: '/cfg/config.json', mode }]);
  });

  it.each([
    {
      name: 'a taken port names the port',
      error: 'PORT_OCCUPIED_CANNOT_START:7890: port is occupied and Tavrix could not stop the process',
      message: 'Port 7890 is occupied and Tavrix cannot stop the process. Startup aborted.',
    },
    {
      name: 'the first of two ports is shown',
      error: 'x PORT_OCCUPIED_CANNOT_START:9191: a; PORT_OCCUPIED_CANNOT_START:6789: b',
      message: 'Port 9191 is occupied and Tavrix cannot stop the process. Startup aborted.',
    },
    { name: 'the prefix without digits is a plain failure', error: 'PORT_OCCUPIED_CANNOT_START:x', message: START_FAILED_TEXT },
    { name: 'any other failure', error: 'spawn failed: not found', message: START_FAILED_TEXT },
  ])('failure: $name; the error passes on after the dialog', async ({ error, message }) => {
    const { host, deps } = enginePage();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    host.handle('start', () => {
      throw error;
    });
    await expect(createEngineClient(deps).start()).rejects.toBe(error);
    expect(host.callsOf('plugin:dialog|message').map((c) => c.args)).toEqual([{ message, title: 'Error', kind: 'error' }]);
    expect(logged).toHaveBeenCalledWith('Failed to start VPN service:', error);
  });
});

describe('engine_client.reload', () => {
  it.each([
    { name: 'not running only warns', running: false, os: 'windows', mode: 'system', want: [] },
    { name: 'Windows outside TUN restarts the engine', running: true, os: 'windows', mode: 'system', want: ['stop', 'start'] },
    { name: 'Windows in TUN reloads', running: true, os: 'windows', mode: 'tun', want: ['reload_config'] },
    { name: 'Linux reloads in any mode', running: true, os: 'linux', mode: 'manual', want: ['reload_config'] },
  ] as const)('$name', async ({ running, os, mode, want }) => {
    const { host, deps } = enginePage({ proxy_mode_key: mode }, os);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    host.handle('is_running', () => running);
    const sleeps: number[] = [];
    await createEngineClient({ ...deps, sleep: async (ms) => void sleeps.push(ms) }).reload(1000);
    expect(engineCmds(host.calls)).toEqual(want);
    expect(host.callsOf('is_running')[0]?.args).toEqual({ secret: 'abcdef012345abcdef012345' });
    if (!running) expect(warn).toHaveBeenCalledWith('VPN service is not running, cannot reload config');
    else expect(sleeps).toEqual((want as readonly string[]).includes('stop') ? [1000, 1000] : [1000]);
  });
});

describe('engine_client.syncConfig', () => {
  it.each([
    { proxy: 'tun', rule: 'global', mode: 'tun-global' },
    { proxy: 'tun', rule: 'rules', mode: 'tun' },
    { proxy: 'system', rule: 'global', mode: 'mixed-global' },
    { proxy: 'manual', rule: undefined, mode: 'mixed' },
  ])('$proxy with rule mode $rule builds $mode', async ({ proxy, rule, mode }) => {
    const { deps, built } = enginePage({ proxy_mode_key: proxy, rule_mode_key: rule, selected_subscription_identifier: 'sub-1' });
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const onSuccess = vi.fn();
    await createEngineClient(deps).syncConfig({ onSuccess });
    expect(built).toEqual([{ mode, identifier: 'sub-1' }]);
    await vi.waitFor(() => expect(onSuccess).toHaveBeenCalledOnce());
  });

  it('a failed build goes to onError and never rejects', async () => {
    const { deps } = enginePage();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const failure = new Error('subscription_config_missing');
    const onSuccess = vi.fn();
    const onError = vi.fn();
    const client = createEngineClient({ ...deps, build: () => Promise.reject(failure) });
    await expect(client.syncConfig({ onSuccess, onError })).resolves.toEqual({ written: false, error: failure });
    await expect(client.syncConfig()).resolves.toEqual({ written: false, error: failure });
    await vi.waitFor(() => expect(onError).toHaveBeenCalledWith(failure));
    expect(onSuccess).not.toHaveBeenCalled();
  });
});

describe('connection control', () => {
  function control(page: ReturnType<typeof enginePage>, state: EngineState = { kind: 'idle', epoch: 0 }) {
    const screens: string[] = [];
    const repairs: RepairState[] = [];
    const cc = createConnectionControl({
      client: createEngineClient(page.deps),
      engineState: () => state,
      setActiveScreen: (s) => screens.push(s),
      onRepairState: (r) => repairs.push(r),
    });
    return { cc, screens, repairs };
  }

  const quiet = () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    return vi.spyOn(console, 'error').mockImplementation(() => undefined);
  };

  it('connect checks the proxy port, builds, then starts', async () => {
    const page = enginePage({ proxy_port_key: 7000 });
    quiet();
    await control(page).cc.toggleService(false);
    await vi.waitFor(() => expect(page.host.callsOf('start')).toHaveLength(1));
    expect(engineCmds(page.host.calls)).toEqual(['prestart_check', 'start']);
    expect(page.host.callsOf('prestart_check')[0]?.args).toEqual({ port: 7000 });
    expect(page.built).toHaveLength(1);
  });

  it('a second connect while a start is under way starts nothing', async () => {
    const page = enginePage();
    quiet();
    const answer = deferred<null>();
    page.host.handle('start', () => answer.promise);
    const { cc } = control(page);
    await cc.startService(false);
    await vi.waitFor(() => expect(page.host.callsOf('start')).toHaveLength(1));
    await cc.startService(false);
    await cc.toggleService(false);
    answer.resolve(null);
    await vi.waitFor(() => expect(page.host.callsOf('start')).toHaveLength(1));
    expect(page.host.callsOf('prestart_check')).toHaveLength(1);
    expect(page.built).toHaveLength(1);
    // Once the back end has answered, a new connect goes ahead.
    await vi.waitFor(async () => {
      await cc.startService(false);
      expect(page.host.callsOf('prestart_check')).toHaveLength(2);
    });
    await vi.waitFor(() => expect(page.host.callsOf('start')).toHaveLength(2));
  });

  it.each([
    { name: 'missing subscription data', error: new Error('subscription_config_missing'), dialogs: ['Config data missing, please re-import this config'] },
    { name: 'no node the engine can load', error: new Error('no_node'), dialogs: ['No node in current config'] },
    { name: 'any other build failure', error: new Error('template has no log object'), dialogs: ['Connect failed: template has no log object'] },
    // The host's error text of a configuration file that cannot be written.
    { name: 'a configuration write refused', error: 'failed to write config.json: Permission denied (os error 13)', dialogs: ['Connect failed: failed to write config.json: Permission denied (os error 13)'] },
  ])('a failed build ($name) is shown, stops the engine and never starts it', async ({ error, dialogs }) => {
    const page = enginePage();
    const logged = quiet();
    page.deps.build = () => Promise.reject(error);
    await control(page).cc.toggleService(false);
    await vi.waitFor(() => expect(page.host.callsOf('stop')).toHaveLength(1));
    expect(page.host.callsOf('start')).toHaveLength(0);
    expect(page.host.callsOf('plugin:dialog|message').map((c) => c.args.message)).toEqual(dialogs);
    expect(logged).toHaveBeenCalledWith('Failed to sync VPN config:', error);
    expect(logged).toHaveBeenCalledWith('同步配置失败:', error);
  });

  it('a port taken by processes opens the repair dialog; the connect runs after a repair success', async () => {
    const page = enginePage();
    quiet();
    const holders = [
      { pid: 41, name: 'sing-box', path: 'C:\\Program Files\\Tavrix\\sing-box.exe' },
      { pid: 42, name: null, path: null },
    ];
    page.host.handle('prestart_check', () => ({ port_occupied: true, orphan_pids: [41, 42], orphan_processes: holders }));
    const { cc, repairs } = control(page);
    await cc.startService(false);
    expect(repairs).toEqual([{ visible: true, orphanPids: [41, 42], orphanProcesses: holders }]);
    expect(page.built).toHaveLength(0);
    cc.onRepairSuccess();
    expect(cc.repairState()).toEqual({ visible: false, orphanPids: [], orphanProcesses: [] });
    await vi.waitFor(() => expect(page.host.callsOf('start')).toHaveLength(1));
    cc.onRepairSuccess();
    expect(page.built).toHaveLength(1);
  });

  it('a repair dialog closed without a clean-up drops the held connect', async () => {
    const page = enginePage();
    quiet();
    page.host.handle('prestart_check', () => ({ port_occupied: true, orphan_pids: [41] }));
    const { cc, repairs } = control(page);
    await cc.startService(false);
    cc.onRepairClose();
    // An older back end names no holders: the dialog shows the ids alone.
    expect(repairs).toEqual([
      { visible: true, orphanPids: [41], orphanProcesses: [] },
      { visible: false, orphanPids: [], orphanProcesses: [] },
    ]);
    // A late success report finds nothing to run.
    cc.onRepairSuccess();
    await Promise.resolve();
    expect(page.built).toHaveLength(0);
    expect(page.host.callsOf('start')).toHaveLength(0);
  });

  it('a port taken with no process found connects at once', async () => {
    const page = enginePage();
    quiet();
    page.host.handle('prestart_check', () => ({ port_occupied: true, orphan_pids: [] }));
    await control(page).cc.startService(false);
    await vi.waitFor(() => expect(page.host.callsOf('start')).toHaveLength(1));
  });

  it('without a subscription: configuration screen and the tip, nothing else', async () => {
    const page = enginePage();
    const { cc, screens } = control(page);
    await cc.toggleService(true);
    expect(screens).toEqual(['configuration']);
    expect(page.host.callsOf('plugin:dialog|message').map((c) => c.args)).toEqual([
      { message: 'Please add config first', title: 'Tips', kind: 'error' },
    ]);
    expect(engineCmds(page.host.calls)).toEqual([]);
  });

  it('toggle on a running engine stops it', async () => {
    const page = enginePage();
    await control(page, { kind: 'running', since: 1, epoch: 3, mode: 'mixed' }).cc.toggleService(false);
    expect(engineCmds(page.host.calls)).toEqual(['stop']);
  });

  it('a disconnect the back end could not finish says why', async () => {
    const page = enginePage();
    const logged = quiet();
    page.host.handle('stop', () => {
      throw 'Failed to stop TUN process: the service did not answer';
    });
    await control(page, { kind: 'running', since: 1, epoch: 3, mode: 'tun' }).cc.toggleService(false);
    expect(logged).toHaveBeenCalledWith('停止服务失败:', 'Failed to stop TUN process: the service did not answer');
    expect(page.host.callsOf('plugin:dialog|message').map((c) => c.args.message)).toEqual(['Failed to stop TUN process: the service did not answer']);
  });

  it('a failed prestart check shows the connect failure', async () => {
    const page = enginePage();
    const logged = quiet();
    page.host.handle('prestart_check', () => {
      throw 'netstat failed';
    });
    await control(page).cc.toggleService(false);
    expect(logged).toHaveBeenCalledWith('连接失败:', 'netstat failed');
    expect(page.host.callsOf('plugin:dialog|message').map((c) => c.args.message)).toEqual(['Connect failed: netstat failed']);
    expect(page.built).toHaveLength(0);
  });

  it('a failed reload on reconnect shows the reconnect failure', async () => {
    const page = enginePage({ proxy_mode_key: 'tun' });
    const logged = quiet();
    page.host.handle('reload_config', () => {
      throw 'TUN service start timed out';
    });
    await control(page).cc.restartService(false);
    expect(page.built).toHaveLength(1);
    expect(logged).toHaveBeenCalledWith('重启服务失败:', 'TUN service start timed out');
    expect(page.host.callsOf('plugin:dialog|message').map((c) => c.args.message)).toEqual(['Reconnect failed, please check network']);
  });

  it('a reconnect whose configuration cannot be written says so and reloads nothing', async () => {
    const page = enginePage({ proxy_mode_key: 'tun' });
    quiet();
    page.deps.build = () => Promise.reject('failed to write config.json: Read-only file system (os error 30)');
    await control(page, { kind: 'running', since: 1, epoch: 3, mode: 'tun' }).cc.restartService(false);
    expect(page.host.callsOf('reload_config')).toHaveLength(0);
    expect(page.host.callsOf('is_running')).toHaveLength(0);
    expect(page.host.callsOf('plugin:dialog|message').map((c) => c.args.message)).toEqual([
      'Connect failed: failed to write config.json: Read-only file system (os error 30)',
    ]);
  });
});
