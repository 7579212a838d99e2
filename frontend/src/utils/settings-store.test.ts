import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakePage, storeOps } from '../test-support/page';
import {
  BYPASS_ROUTER_MACOS_ONLY,
  control_secret,
  DEFAULT_DNS_SERVER,
  proxy_port_setting,
  read_proxy_mode,
  read_setting,
  read_theme_preference,
  read_user_agent,
  resolve_direct_dns,
  store_delete,
  write_enable_bypass_router,
  write_proxy_port,
  write_setting,
} from './settings-store';
import { reset_settings_store_for_tests } from '../test-support/page-reset';

afterEach(() => vi.restoreAllMocks());

describe('read_setting', () => {
  it.each([
    { name: 'absent, no default', stored: {}, fallback: undefined, want: undefined },
    { name: 'absent, text default', stored: {}, fallback: 'rules', want: 'rules' },
    { name: 'null, text default', stored: { k: null }, fallback: 'rules', want: 'rules' },
    { name: 'empty text, text default', stored: { k: '' }, fallback: '24', want: '24' },
    { name: 'absent, false default', stored: {}, fallback: false, want: undefined },
    { name: 'absent, 0 default', stored: {}, fallback: 0, want: undefined },
    { name: 'stored false beats a default', stored: { k: false }, fallback: true, want: false },
    { name: 'stored 0 beats a default', stored: { k: 0 }, fallback: 5, want: 0 },
    { name: 'stored text', stored: { k: 'global' }, fallback: 'rules', want: 'global' },
  ])('$name', async ({ stored, fallback, want }) => {
    fakePage(stored);
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => undefined);
    await expect(read_setting('k', fallback)).resolves.toBe(want);
    const usedDefault = want === fallback && want !== undefined && !('k' in stored && stored.k === want);
    expect(debug).toHaveBeenCalledWith(
      usedDefault ? 'Store key "k" is empty, returning default value.' : 'Store key "k" found, returning stored value.',
    );
  });

  it('reads the file again at every use, so a value written by another window is seen', async () => {
    const { store } = fakePage({ allow_lan_key: false });
    await expect(read_setting('allow_lan_key')).resolves.toBe(false);
    store.files.get('settings.json')?.set('allow_lan_key', true);
    await expect(read_setting('allow_lan_key')).resolves.toBe(true);
  });
});

describe('write_setting', () => {
  it('opens the store once, then writes one key and saves at once', async () => {
    const { host, store } = fakePage();
    await write_setting('auto_connect_key', true);
    await write_setting('language', 'zh');
    expect(storeOps(host)).toEqual(['load', 'set auto_connect_key', 'save', 'set language', 'save']);
    expect(host.callsOf('plugin:store|load')[0]?.args).toEqual({
      path: 'settings.json',
      options: { defaults: {}, autoSave: true },
    });
    expect(store.savedContents()).toEqual({ auto_connect_key: true, language: 'zh' });
  });

  it('keeps a failed opening: every later operation fails the same way without a new attempt', async () => {
    const { host, store } = fakePage();
    store.failLoad = 'store file is damaged';
    await expect(read_setting('language')).rejects.toBe('store file is damaged');
    store.failLoad = undefined;
    await expect(write_setting('language', 'en')).rejects.toBe('store file is damaged');
    expect(storeOps(host)).toEqual(['load']);
  });
});

describe('proxy port', () => {
  it.each([
    { stored: { proxy_port_key: 7890 }, want: 7890 },
    { stored: { proxy_port_key: '8080' }, want: 8080 },
    { stored: { proxy_port_key: 65535 }, want: 65535 },
    { stored: { proxy_port_key: 1 }, want: 1 },
    { stored: {}, want: 6789 },
    { stored: { proxy_port_key: 0 }, want: 6789 },
    { stored: { proxy_port_key: 70000 }, want: 6789 },
    { stored: { proxy_port_key: 80.5 }, want: 6789 },
    { stored: { proxy_port_key: '80.5' }, want: 6789 },
    { stored: { proxy_port_key: 'port' }, want: 6789 },
    { stored: { proxy_port_key: '' }, want: 6789 },
    { stored: { proxy_port_key: '0x1F90' }, want: 6789 },
    { stored: { proxy_port_key: true }, want: 6789 },
    { stored: { proxy_port_key: null }, want: 6789 },
  ])('stored $stored.proxy_port_key reads as $want', async ({ stored, want }) => {
    fakePage(stored);
    await expect(proxy_port_setting()).resolves.toBe(want);
  });

  it.each([0, 65536, 80.5, Number.NaN, -1])('refuses to write %s and keeps the stored port', async (port) => {
    const { host, store } = fakePage({ proxy_port_key: 7890 });
    await expect(write_proxy_port(port)).rejects.toThrow('invalid_proxy_port');
    expect(store.contents().proxy_port_key).toBe(7890);
    expect(storeOps(host)).not.toContain('set proxy_port_key');
  });

  it('writes and saves a valid port', async () => {
    const { store } = fakePage({ proxy_port_key: 7890 });
    await write_proxy_port(1080);
    expect(store.savedContents()?.proxy_port_key).toBe(1080);
    await expect(proxy_port_setting()).resolves.toBe(1080);
  });
});

describe('proxy mode', () => {
  it.each([
    { name: 'legacy TUN switch', stored: { enable_tun_key: true }, want: 'tun' },
    { name: 'legacy skip-system-proxy switch', stored: { skip_system_proxy_key: true }, want: 'manual' },
    { name: 'both legacy switches', stored: { enable_tun_key: true, skip_system_proxy_key: true }, want: 'tun' },
    { name: 'no legacy switch', stored: {}, want: 'system' },
    { name: 'a value that is no mode', stored: { proxy_mode_key: 'TunProxy', skip_system_proxy_key: true }, want: 'manual' },
  ])('migrates: $name', async ({ stored, want }) => {
    const { store } = fakePage(stored);
    await expect(read_proxy_mode()).resolves.toBe(want);
    expect(store.savedContents()).toEqual({ ...stored, proxy_mode_key: want });
  });

  it('answers a stored mode without writing', async () => {
    const { host } = fakePage({ proxy_mode_key: 'manual', enable_tun_key: true });
    await expect(read_proxy_mode()).resolves.toBe('manual');
    expect(storeOps(host)).toEqual(['load', 'get proxy_mode_key']);
  });
});

describe('control secret', () => {
  it('is created once as 24 lowercase hex digits, stored, saved and never logged', async () => {
    const { host, store } = fakePage();
    const logged: unknown[] = [];
    for (const level of ['debug', 'info', 'log', 'warn', 'error'] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => logged.push(...args));
    }
    const [a, b] = await Promise.all([control_secret(), control_secret()]);
    const c = await control_secret();

    expect(a).toMatch(/^[0-9a-f]{24}$/);
    expect(b).toBe(a);
    expect(c).toBe(a);
    expect(store.savedContents()?.clash_api_secret_key).toBe(a);
    expect(storeOps(host).filter((op) => op === 'set clash_api_secret_key')).toHaveLength(1);
    expect(logged.map(String).join(' ')).not.toContain(a);
  });

  it('answers the stored secret, and makes a new one when the stored one is empty', async () => {
    fakePage({ clash_api_secret_key: '0123456789abcdef01234567' });
    await expect(control_secret()).resolves.toBe('0123456789abcdef01234567');

    reset_settings_store_for_tests();
    fakePage({ clash_api_secret_key: '' });
    const fresh = await control_secret();
    expect(fresh).toMatch(/^[0-9a-f]{24}$/);
  });

  it('is read from the store once per page, and again after the page writes or deletes it', async () => {
    const { host } = fakePage({ clash_api_secret_key: '0123456789abcdef01234567' });
    const reads = () => storeOps(host).filter((op) => op === 'get clash_api_secret_key').length;
    for (let i = 0; i < 3; i += 1) await expect(control_secret()).resolves.toBe('0123456789abcdef01234567');
    expect(reads()).toBe(1);

    await write_setting('clash_api_secret_key', 'fedcba9876543210fedcba98');
    await expect(control_secret()).resolves.toBe('fedcba9876543210fedcba98');
    expect(reads()).toBe(2);

    await store_delete('clash_api_secret_key');
    const made = await control_secret();
    expect(made).toMatch(/^[0-9a-f]{24}$/);
    expect(made).not.toBe('fedcba9876543210fedcba98');
    await expect(control_secret()).resolves.toBe(made);
    expect(reads()).toBe(3);
  });

  it('keeps no answer of a read that a write overtook', async () => {
    fakePage({ clash_api_secret_key: '0123456789abcdef01234567' });
    const reading = control_secret();
    await write_setting('clash_api_secret_key', 'fedcba9876543210fedcba98');
    await reading;
    await expect(control_secret()).resolves.toBe('fedcba9876543210fedcba98');
  });
});

describe('direct DNS', () => {
  it.each([
    { name: 'stored server', stored: { direct_dns: '9.9.9.9' }, answer: '1.1.1.1', want: '9.9.9.9', asked: false },
    { name: 'back end choice', stored: { direct_dns: '' }, answer: '1.1.1.1', want: '1.1.1.1', asked: true },
    { name: 'empty back-end answer', stored: {}, answer: '', want: DEFAULT_DNS_SERVER, asked: true },
  ])('$name', async ({ stored, answer, want, asked }) => {
    const { host, store } = fakePage(stored);
    vi.spyOn(console, 'debug').mockImplementation(() => undefined);
    host.handle('get_optimal_local_dns_server', () => answer);
    await expect(resolve_direct_dns()).resolves.toBe(want);
    expect(host.callsOf('get_optimal_local_dns_server')).toHaveLength(asked ? 1 : 0);
    expect(store.contents()).toEqual(stored);
  });

  it('fails when the back end fails', async () => {
    const { host } = fakePage();
    host.handle('get_optimal_local_dns_server', () => {
      throw 'probe failed';
    });
    await expect(resolve_direct_dns()).rejects.toBe('probe failed');
  });
});

describe('other readers and writers', () => {
  it.each([
    { stored: {}, ua: 'default', theme: 'system' },
    { stored: { user_agent_key: '', theme_pref_key: 'purple' }, ua: 'default', theme: 'system' },
    { stored: { user_agent_key: 'sfa/1.12', theme_pref_key: 'dark' }, ua: 'sfa/1.12', theme: 'dark' },
  ])('user agent $ua, theme $theme from $stored', async ({ stored, ua, theme }) => {
    fakePage(stored);
    await expect(read_user_agent()).resolves.toBe(ua);
    await expect(read_theme_preference()).resolves.toBe(theme);
  });

  it('stores the bypass-router switch on macOS only', async () => {
    const { store } = fakePage();
    const refused: string[] = [];
    await write_enable_bypass_router(true, (t) => refused.push(t), false);
    expect(refused).toEqual([BYPASS_ROUTER_MACOS_ONLY]);
    expect(store.contents()).toEqual({});

    await write_enable_bypass_router(true, (t) => refused.push(t), true);
    expect(store.savedContents()).toEqual({ enable_bypass_router_key: true });
    expect(refused).toHaveLength(1);
  });
});
