import { describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../bridge/fake-host';
import { fakePage } from '../test-support/page';
import type { SyncCallbacks, SyncOutcome } from './engine-client';
import { proxy_env_text, Tray, type TrayDeps } from './tray';

const PATHS = { log_dir: '/l', data_dir: '/d', cache_dir: '/c', config_dir: '/cfg', local_data_dir: '/ld' };

/** A page with a tray host that records menus; the engine client and the poll timer are stand-ins. */
function trayPage(settings: Record<string, unknown> = {}, opts: { icon?: number[]; running?: () => Promise<boolean> } = {}) {
  const { host, store } = fakePage({ clash_api_secret_key: 's3cret', ...settings });
  const menus: unknown[] = [];
  host
    .handle('get_tray_icon', () => opts.icon ?? [137, 80, 78, 71])
    .handle('plugin:app|default_window_icon', () => 77)
    .handle('get_app_paths', () => PATHS)
    .handle('plugin:menu|new', (args) => {
      menus.push(args.options);
      return [100 + menus.length, 'Menu'];
    })
    .handle('plugin:tray|new', () => [9, 'tray-1'])
    .handle('plugin:tray|set_menu', () => null)
    .handle('plugin:resources|close', () => null)
    .handle('plugin:menu|items', ({ rid }) => (rid === 101 ? [[11, 'MenuItem'], [20, 'Submenu']] : rid === 20 ? [[12, 'Check']] : []))
    .handle('plugin:os|os_type', () => 'linux')
    .handle('plugin:dialog|message', () => 'Ok');
  const log: string[] = [];
  let build: (cb: SyncCallbacks) => void = (cb) => void cb.onSuccess?.();
  const client: TrayDeps['client'] = {
    is_running: vi.fn(opts.running ?? (async () => false)),
    stop: vi.fn(async () => void log.push('stop')),
    start: vi.fn(async () => void log.push('start')),
    syncConfig: vi.fn(async (cb: SyncCallbacks = {}): Promise<SyncOutcome> => {
      log.push('sync');
      let outcome: SyncOutcome = { written: true };
      build({
        onSuccess: () => cb.onSuccess?.(),
        onError: (error) => {
          outcome = { written: false, error };
          return cb.onError?.(error);
        },
      });
      return outcome;
    }),
  };
  let tick: (() => void) | undefined;
  const tray = new Tray({
    client,
    channel: (fn) => host.channel('main', fn),
    setInterval: (fn, ms) => {
      expect(ms).toBe(500);
      tick = fn;
    },
  });
  return {
    host,
    store,
    tray,
    client,
    log,
    menus,
    tick: () => tick,
    failBuild: (err: unknown) => {
      build = (cb) => void cb.onError?.(err);
    },
  };
}

type Item = { id: string; text: string; checked?: boolean; handler?: number; items?: Item[] };
const itemsOf = (menu: unknown) => (menu as { items: Item[] }).items;
const setMenus = (host: FakeHost) => host.callsOf('plugin:tray|set_menu').length;

describe('tray menu', () => {
  it.each([
    {
      name: 'English, developer switch off, idle',
      settings: {},
      running: false,
      ids: ['show', 'enable', 'copy_proxy', 'quit'],
      texts: ['Dashboard', 'Enable Proxy', 'Copy Env', 'Quit'],
    },
    {
      name: 'Chinese, developer switch on, running',
      settings: { language: 'zh', developer_toggle_key: true },
      running: true,
      ids: ['show', 'enable', 'copy_proxy', 'developer_menu', 'quit'],
      texts: ['仪表盘', '启用代理', '复制环境变量', '开发者', '退出'],
    },
  ])('$name', async ({ settings, running, ids, texts }) => {
    const t = trayPage(settings, { running: async () => running });
    await t.tray.setup();
    const items = itemsOf(t.menus[0]);
    expect(items.map((i) => i.id)).toEqual(ids);
    expect(items.map((i) => i.text)).toEqual(texts);
    expect(items[1]).toMatchObject({ checked: running, enabled: true });
    expect(t.client.is_running).toHaveBeenCalled();
    // "show" and "quit" belong to the back end: no page channel.
    expect(items[0]?.handler).toBeUndefined();
    expect(items[items.length - 1]?.handler).toBeUndefined();
    const dev = items.find((i) => i.id === 'developer_menu');
    expect(dev?.items?.map((i) => i.id)).toEqual(dev ? ['open_advanced_settings', 'devtools', 'open_log_dir', 'open_config_dir'] : undefined);
    expect(t.host.callsOf('plugin:tray|new')[0]?.args.options).toMatchObject({ tooltip: 'Tavrix', menu: [101, 'Menu'], icon: [137, 80, 78, 71] });
  });

  it('the developer submenu appears from the next rebuild after the switch is turned on, and its items act', async () => {
    const t = trayPage();
    await t.tray.setup();
    t.store.files.get('settings.json')?.set('developer_toggle_key', true);
    expect(itemsOf(t.menus[0]).some((i) => i.id === 'developer_menu')).toBe(false);
    t.host.handle('open_directory', () => null).handle('create_window', () => null).handle('open_devtools', () => null);

    await t.tray.on_icon_event({ type: 'Leave', id: 'tray-1', position: { x: 0, y: 0 }, rect: { position: { x: 0, y: 0 }, size: { width: 1, height: 1 } } });
    const dev = itemsOf(t.menus[1]).find((i) => i.id === 'developer_menu');
    expect(dev).toBeDefined();
    // The old menu is let go once the new one is shown.
    expect(t.host.callsOf('plugin:tray|set_menu')[0]?.args).toEqual({ rid: 9, menu: [102, 'Menu'] });
    expect(t.host.callsOf('plugin:resources|close').map((c) => c.args.rid)).toEqual([11, 12, 20, 101]);

    // Clicks come through the item channel.
    for (const item of dev?.items ?? []) t.host.send(item.handler, item.id);
    await vi.waitFor(() => expect(t.host.callsOf('open_directory')).toHaveLength(2));
    expect(t.host.callsOf('open_directory').map((c) => c.args.path)).toEqual(['/l', '/cfg']);
    expect(t.host.callsOf('create_window')[0]?.args).toMatchObject({ title: 'Log', label: 'sing-box-log', windowTag: 'sing-box-log' });
    expect(t.host.callsOf('open_devtools')).toHaveLength(1);
    expect(t.host.callsOf('plugin:dialog|message')).toEqual([]);

    // A folder the opener cannot open: the user is told why.
    t.host.handle('open_directory', () => {
      throw 'Failed to open directory: xdg-open exited with 3';
    });
    t.host.send(dev?.items?.find((i) => i.id === 'open_log_dir')?.handler, 'open_log_dir');
    await vi.waitFor(() => expect(t.host.callsOf('plugin:dialog|message')).toHaveLength(1));
    expect(t.host.callsOf('plugin:dialog|message')[0]?.args).toEqual({
      message: 'Could not open the folder: Failed to open directory: xdg-open exited with 3',
      title: 'Error',
      kind: 'error',
    });
  });

  it('uses the default window icon when the back end gives no icon data', async () => {
    const t = trayPage({}, { icon: [] });
    await t.tray.setup();
    expect(t.host.callsOf('plugin:tray|new')[0]?.args.options).toMatchObject({ icon: 77 });
  });

  it('is made once', async () => {
    const ok = trayPage();
    await Promise.all([ok.tray.setup(), ok.tray.setup()]);
    expect(ok.host.callsOf('plugin:tray|new')).toHaveLength(1);
  });

  it('when making it fails there is no poll and rebuilds do nothing', async () => {
    const broken = trayPage();
    broken.host.handle('plugin:tray|new', () => {
      throw 'no tray';
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await broken.tray.setup();
    expect(error).toHaveBeenCalledWith('Error setting up tray icon:', 'no tray');
    expect(broken.tick()).toBeUndefined();
    await broken.tray.rebuild();
    expect(setMenus(broken.host)).toBe(0);
  });
});

describe('copy proxy command', () => {
  it.each([
    { os: 'windows' as const, text: '$env:HTTP_PROXY="http://127.0.0.1:7890"; $env:HTTPS_PROXY="http://127.0.0.1:7890"' },
    { os: 'linux' as const, text: 'export https_proxy=http://127.0.0.1:7890 \n export http_proxy=http://127.0.0.1:7890 \n export all_proxy=socks5://127.0.0.1:7890' },
    { os: 'macos' as const, text: 'export https_proxy=http://127.0.0.1:7890 \n export http_proxy=http://127.0.0.1:7890 \n export all_proxy=socks5://127.0.0.1:7890' },
  ])('$os', ({ os, text }) => {
    expect(proxy_env_text(os, 7890)).toBe(text);
  });

  it('uses the port of the last build', async () => {
    const t = trayPage({ proxy_port_key: 7890 });
    t.host.handle('plugin:clipboard-manager|write_text', () => null).handle('plugin:os|os_type', () => 'windows');
    await t.tray.setup();
    t.store.files.get('settings.json')?.set('proxy_port_key', 1234);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    await t.tray.on_item('copy_proxy');
    expect(t.host.callsOf('plugin:clipboard-manager|write_text')[0]?.args.text).toContain('127.0.0.1:7890"');
  });
});

describe('running poll', () => {
  it('skips while busy, takes the first answer without a rebuild, and rebuilds on a change', async () => {
    const answers: ((v: boolean) => void)[] = [];
    let first = true;
    const t = trayPage({}, {
      running: () => {
        // The menu build's own call answers at once; the poll's calls wait for the test.
        if (first) {
          first = false;
          return Promise.resolve(false);
        }
        return new Promise((resolve) => answers.push(resolve));
      },
    });
    await t.tray.setup();
    const tick = t.tick();
    expect(tick).toBeDefined();

    // A slow answer: the ticks meanwhile send nothing.
    tick?.();
    tick?.();
    tick?.();
    expect(answers).toHaveLength(1);
    answers[0]?.(false);
    await vi.waitFor(() => expect(t.tray.running).toBe(false));
    expect(setMenus(t.host)).toBe(0);

    // A change rebuilds (the build asks again and gets the new value).
    tick?.();
    answers[1]?.(true);
    await vi.waitFor(() => expect(answers).toHaveLength(3));
    answers[2]?.(true);
    await vi.waitFor(() => expect(setMenus(t.host)).toBe(1));
    expect(itemsOf(t.menus[1])[1]?.checked).toBe(true);
  });

  it('from null, the first answer is only stored', async () => {
    const t = new Tray({ client: { is_running: async () => true } as unknown as TrayDeps['client'], channel: () => 1, setInterval: () => undefined });
    const { host } = fakePage();
    await t.poll();
    expect(t.running).toBe(true);
    expect(host.calls).toEqual([]);
  });

  it('a failed poll is logged and the poll goes on', async () => {
    const t = new Tray({
      client: { is_running: vi.fn().mockRejectedValueOnce('down').mockResolvedValue(false) } as unknown as TrayDeps['client'],
      channel: () => 1,
      setInterval: () => undefined,
    });
    fakePage();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await t.poll();
    expect(error).toHaveBeenCalledWith('Failed to poll running status:', 'down');
    await t.poll();
    expect(t.running).toBe(false);
  });
});

describe('"Enable Proxy" from the tray', () => {
  it('idle: builds the configuration, then starts, then rebuilds the menu', async () => {
    const t = trayPage();
    await t.tray.setup();
    await t.tray.on_item('enable');
    expect(t.log).toEqual(['sync', 'start']);
    expect(setMenus(t.host)).toBe(1);
  });

  it('idle and the build fails: shows the build error and starts nothing', async () => {
    const t = trayPage();
    await t.tray.setup();
    t.failBuild(new Error('subscription_config_missing'));
    await t.tray.on_item('enable');
    expect(t.log).toEqual(['sync']);
    expect(t.host.callsOf('plugin:dialog|message').map((c) => c.args)).toEqual([
      { message: 'Config data missing, please re-import this config', title: 'Error', kind: 'error' },
    ]);
    expect(setMenus(t.host)).toBe(0);
  });

  it('running when the menu was built: stops, whatever the engine does since', async () => {
    let running = true;
    const t = trayPage({}, { running: async () => running });
    await t.tray.setup();
    running = false;
    await t.tray.on_item('enable');
    expect(t.log).toEqual(['stop']);
    expect(setMenus(t.host)).toBe(1);
  });

  it('a failed start ends the action before the rebuild', async () => {
    const t = trayPage();
    await t.tray.setup();
    vi.mocked(t.client.start).mockRejectedValueOnce('spawn failed');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await t.tray.on_item('enable');
    expect(error).toHaveBeenCalledWith('[tray] enable failed:', 'spawn failed');
    expect(setMenus(t.host)).toBe(0);
  });
});
