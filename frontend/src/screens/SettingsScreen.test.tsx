import { act, cleanup, fireEvent, render, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { EngineState } from '../bridge';
import type { FakeHost } from '../bridge/fake-host';
import { EngineStateContext } from '../engine/engine-state';
import { AppContext, DEFAULT_APP_CONTEXT } from '../frame/app-context';
import { current_toasts, dismiss_toast } from '../frame/toast';
import { fakePage } from '../test-support/page';
import { failStoreSet } from '../test-support/store-failures';
import SettingsScreen from './SettingsScreen';
import { PROXY_PORT_CHANGED_EVENT } from './settings/settings-logic';
import { set_current_language_for_tests } from '../test-support/page-reset';

afterEach(() => {
  cleanup();
  set_current_language_for_tests('en');
  for (const t of current_toasts()) dismiss_toast(t.id);
});

const RUNNING: EngineState = { kind: 'running', since: 1, epoch: 3, mode: 'mixed' };
const IDLE: EngineState = { kind: 'idle', epoch: 0 };
const ENGINE_OUTPUT = 'sing-box version 1.12.12\n\nEnvironment: go1.23.4 linux/amd64\nTags: with_gvisor';

const toasts = () => current_toasts().map((t) => `${t.kind}:${t.text}`);

function openSettings(settings: Record<string, unknown> = {}, opts: { engine?: EngineState; lanIp?: string | Error } = {}) {
  const page = fakePage(settings);
  const { host } = page;
  host
    .handle('get_lan_ip', () => {
      if (opts.lanIp instanceof Error) throw opts.lanIp.message;
      return opts.lanIp ?? '192.168.1.20';
    })
    .handle('plugin:autostart|is_enabled', () => false)
    .handle('plugin:autostart|enable', () => null)
    .handle('plugin:autostart|disable', () => null)
    .handle('plugin:dialog|message', () => null)
    .handle('get_app_version', () => '1.4.43')
    .handle('version', () => ENGINE_OUTPUT)
    .handle('plugin:os|os_type', () => 'windows')
    .handle('plugin:os|arch', () => 'x86_64')
    .handle('plugin:os|version', () => '10.0.22631')
    .handle('plugin:opener|open_url', () => null)
    .handle('plugin:clipboard-manager|write_text', () => null)
    .handle('plugin:event|emit', () => null)
    .handle('is_running', () => opts.engine?.kind === 'running')
    .handle('stop', () => null)
    .handle('start', () => null);
  const setActiveScreen = vi.fn();
  const handleLanguageChange = vi.fn();
  render(
    <AppContext.Provider value={{ ...DEFAULT_APP_CONTEXT, setActiveScreen, handleLanguageChange }}>
      <EngineStateContext.Provider value={opts.engine ?? IDLE}>
        <SettingsScreen />
      </EngineStateContext.Provider>
    </AppContext.Provider>,
  );
  return { ...page, setActiveScreen, handleLanguageChange };
}

const row = (id: string) => document.querySelector(`[data-settings-row="${id}"]`) as HTMLElement;
const sheet = (id: string) => document.querySelector(`[data-sheet="${id}"]`) as HTMLElement | null;
const portField = () => document.querySelector('[data-text-field="proxy-port"]') as HTMLInputElement;
const saveButton = () => sheet('proxy')!.querySelector('[data-sheet-confirm]') as HTMLButtonElement;

async function openProxySheet() {
  await waitFor(() => expect(row('proxy').textContent).toContain('System proxy'));
  fireEvent.click(row('proxy'));
  await waitFor(() => expect(sheet('proxy')).toBeTruthy());
}

/** The engine and store calls, with the page's port event placed where it happened. */
function timeline(host: FakeHost, events: number[]): string[] {
  const out: string[] = [];
  host.calls.forEach((c, i) => {
    for (const e of events.filter((at) => at === i)) out.push(`event ${e}`);
    if (c.cmd === 'stop' || c.cmd === 'start' || c.cmd === 'reload_config') out.push(c.cmd);
    if (c.cmd === 'plugin:store|set') out.push(`set ${String(c.args.key)}=${JSON.stringify(c.args.value)}`);
  });
  for (const e of events.filter((at) => at >= host.calls.length)) out.push(`event ${e}`);
  return out.map((s) => (s.startsWith('event') ? 'port event' : s));
}

describe('settings screen', { timeout: 30_000 }, () => {
  it('shows the rows in order with their stored values', async () => {
    openSettings({ proxy_mode_key: 'manual', proxy_port_key: 7890, allow_lan_key: true });
    await waitFor(() => expect(row('lan').textContent).toContain('192.168.1.20:7890'));
    const ids = [...document.querySelectorAll('[data-settings-row]')].map((r) => r.getAttribute('data-settings-row'));
    expect(ids).toEqual(['autostart', 'lan', 'proxy', 'language', 'rules', 'update', 'about']);
    await waitFor(() => expect(row('proxy').textContent).toContain('Manual proxy'));
    expect(row('proxy').textContent).toContain('Proxy port 7890');
    expect((row('lan').querySelector('input') as HTMLInputElement).checked).toBe(true);
    expect(row('update').textContent).toBe('Update');
    await waitFor(() => expect(document.querySelector('[data-footer-version]')?.textContent).toBe('Version 1.4.43'));
  });

  it('port field keeps digits only, disables Save on an empty field without an error, and shows the error for 70000', async () => {
    openSettings();
    await openProxySheet();
    fireEvent.change(portField(), { target: { value: '80a81' } });
    expect(portField().value).toBe('8081');
    expect(saveButton().disabled).toBe(false);

    fireEvent.change(portField(), { target: { value: '' } });
    expect(saveButton().disabled).toBe(true);
    expect(sheet('proxy')!.querySelector('[role="alert"]')).toBeNull();

    fireEvent.change(portField(), { target: { value: '70000' } });
    expect(saveButton().disabled).toBe(true);
    expect(sheet('proxy')!.querySelector('[role="alert"]')?.textContent).toBe('Port must be between 1 and 65535');
  });

  it('saving while the engine runs stops it, stores mode then port, announces the port, and does not restart', async () => {
    const { host, store } = openSettings({ proxy_mode_key: 'system', proxy_port_key: 6789 }, { engine: RUNNING });
    const events: number[] = [];
    const onPort = () => events.push(host.calls.length);
    window.addEventListener(PROXY_PORT_CHANGED_EVENT, onPort);
    try {
      await openProxySheet();
      fireEvent.click(within(sheet('proxy')!).getByRole('radio', { name: /Manual proxy/ }));
      fireEvent.change(portField(), { target: { value: '7000' } });
      const before = host.calls.length;
      await act(async () => {
        fireEvent.click(saveButton());
      });
      // The sheet closes at once; the toast reports the outcome.
      expect(sheet('proxy')).toBeNull();
      await waitFor(() => expect(toasts()).toEqual(['success:Saved, VPN stopped']));
      host.calls.splice(0, before);
      expect(timeline(host, events.map((i) => i - before))).toEqual([
        'stop',
        'set proxy_mode_key="manual"',
        'set proxy_port_key=7000',
        'port event',
      ]);
      expect(store.savedContents()).toMatchObject({ proxy_mode_key: 'manual', proxy_port_key: 7000 });
      // The LAN row follows the event; the proxy row shows the new values.
      expect(row('lan').textContent).toContain('192.168.1.20:7000');
      expect(row('proxy').textContent).toContain('Manual proxy');
      expect(row('proxy').textContent).toContain('Proxy port 7000');
    } finally {
      window.removeEventListener(PROXY_PORT_CHANGED_EVENT, onPort);
    }
  });

  it('saving while idle stores without touching the engine, then closes with "Saved"', async () => {
    const { host, store } = openSettings({ proxy_mode_key: 'system', proxy_port_key: 6789 });
    await openProxySheet();
    fireEvent.change(portField(), { target: { value: '7001' } });
    await act(async () => {
      fireEvent.keyDown(portField(), { key: 'Enter' });
    });
    await waitFor(() => expect(sheet('proxy')).toBeNull());
    expect(toasts()).toEqual(['success:Saved']);
    expect(host.callsOf('stop')).toHaveLength(0);
    expect(host.callsOf('start')).toHaveLength(0);
    expect(store.savedContents()?.proxy_port_key).toBe(7001);
    expect(row('lan').textContent).toContain(':7001');
  });

  it('an unchanged sheet closes without a toast and without writes', async () => {
    const { host } = openSettings({ proxy_mode_key: 'system', proxy_port_key: 6789 }, { engine: RUNNING });
    await openProxySheet();
    await act(async () => {
      fireEvent.click(saveButton());
    });
    expect(sheet('proxy')).toBeNull();
    expect(toasts()).toEqual([]);
    expect(host.callsOf('stop')).toHaveLength(0);
    expect(host.callsOf('plugin:store|set')).toHaveLength(0);
  });

  it('a failed save while idle keeps the sheet open with the error toast', async () => {
    const page = openSettings({ proxy_mode_key: 'system', proxy_port_key: 6789 });
    await openProxySheet();
    failStoreSet(page, 'proxy_mode_key');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fireEvent.click(within(sheet('proxy')!).getByRole('radio', { name: /Tun mode/ }));
    await act(async () => {
      fireEvent.click(saveButton());
    });
    await waitFor(() => expect(toasts()).toEqual(['error:Failed to save']));
    expect(sheet('proxy')).toBeTruthy();
    expect(error).toHaveBeenCalledWith('Failed to save proxy settings:', expect.anything());
    expect(row('proxy').textContent).toContain('System proxy');
  });

  it.each([
    { lanIp: '' as string | Error, why: 'an empty address' },
    { lanIp: '127.0.0.1' as string | Error, why: 'the loopback address' },
    { lanIp: new Error('no usable IPv4 address'), why: 'a failed look-up (shown as 127.0.0.1)' },
  ])('LAN sharing is refused for $why', async ({ lanIp }) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { host } = openSettings({}, { lanIp });
    await waitFor(() => expect(host.callsOf('get_lan_ip')).toHaveLength(1));
    await act(async () => {
      await Promise.resolve();
    });
    fireEvent.click(row('lan').querySelector('input')!);
    await waitFor(() => expect(host.callsOf('plugin:dialog|message')).toHaveLength(1));
    expect(host.callsOf('plugin:dialog|message')[0]?.args).toEqual({ message: 'Cannot open lan connection', title: 'Error', kind: 'error' });
    expect((row('lan').querySelector('input') as HTMLInputElement).checked).toBe(false);
    expect(host.callsOf('plugin:store|set').filter((c) => c.args.key === 'allow_lan_key')).toHaveLength(0);
    if (lanIp instanceof Error) expect(row('lan').textContent).toContain('127.0.0.1:6789');
    error.mockRestore();
  });

  it('LAN sharing is stored and the configuration rebuilt; a failed write flips the switch back', async () => {
    const page = openSettings({ selected_subscription_identifier: 'sub-1' });
    const { host, store } = page;
    await waitFor(() => expect(row('lan').textContent).toContain('192.168.1.20:6789'));
    const lan = () => row('lan').querySelector('input') as HTMLInputElement;
    // Rebuilding reads the selected subscription; the build itself is the builder's (here it fails
    // on the missing database, which is only logged).
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fireEvent.click(lan());
    expect(lan().checked).toBe(true);
    await waitFor(() => expect(store.savedContents()?.allow_lan_key).toBe(true));
    await waitFor(() => expect(host.callsOf('is_running')).toHaveLength(1));

    failStoreSet(page, 'allow_lan_key');
    fireEvent.click(lan());
    expect(lan().checked).toBe(false);
    await waitFor(() => expect(lan().checked).toBe(true));
    expect(console.error).toHaveBeenCalledWith('Failed to save LAN state:', 'failed to write allow_lan_key');
    expect(store.savedContents()?.allow_lan_key).toBe(true);
  });

  it('autostart and connect-on-launch switches flip back when their call fails', async () => {
    const page = openSettings();
    const { host } = page;
    host.handle('plugin:autostart|enable', () => {
      throw 'access denied';
    });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await waitFor(() => expect(row('autostart').textContent).toContain('Off'));
    fireEvent.click(row('autostart'));
    await waitFor(() => expect(sheet('autostart')).toBeTruthy());
    const autostart = () => row('autostart-switch').querySelector('input') as HTMLInputElement;
    fireEvent.click(autostart());
    expect(autostart().checked).toBe(true);
    await waitFor(() => expect(toasts()).toContain('error:Failed to switch auto start'));
    await waitFor(() => expect(autostart().checked).toBe(false));

    failStoreSet(page, 'auto_connect_key');
    const connect = () => row('auto-connect').querySelector('input') as HTMLInputElement;
    fireEvent.click(connect());
    expect(connect().checked).toBe(true);
    await waitFor(() => expect(toasts()).toContain('error:Failed to save the connect on launch setting'));
    await waitFor(() => expect(connect().checked).toBe(false));
  });

  it('the language switch stores the choice, tells the windows and redraws in the new language', async () => {
    const { host, store, handleLanguageChange } = openSettings({ language: 'en' });
    await waitFor(() => expect(host.callsOf('plugin:store|get').length).toBeGreaterThan(0));
    fireEvent.click(row('language').querySelector('input')!);
    await waitFor(() => expect(handleLanguageChange).toHaveBeenCalledWith('zh'));
    expect(store.savedContents()?.language).toBe('zh');
    expect(host.emitted).toEqual([{ event: 'status-changed', payload: null }]);
  });

  it('the language switch flips back when its write fails, and nothing is told', async () => {
    const page = openSettings({ language: 'en' });
    const { host, store, handleLanguageChange } = page;
    await waitFor(() => expect(host.callsOf('plugin:store|get').length).toBeGreaterThan(0));
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    failStoreSet(page, 'language');
    const language = () => row('language').querySelector('input') as HTMLInputElement;
    fireEvent.click(language());
    expect(language().checked).toBe(true);
    await waitFor(() => expect(language().checked).toBe(false));
    expect(console.error).toHaveBeenCalledWith('Failed to save language:', 'failed to write language');
    expect(store.contents().language).toBe('en');
    expect(handleLanguageChange).not.toHaveBeenCalled();
    expect(host.emitted).toEqual([]);
  });

  it('the about sheet shows the engine version, the core info and leads to the developer options', async () => {
    const { host, setActiveScreen } = openSettings({ user_agent_key: 'my agent/1.0' });
    fireEvent.click(row('about'));
    await waitFor(() => expect(document.querySelector('[data-about-kernel-version]')?.textContent).toBe('1.12.12'));
    expect(document.querySelector('[data-about-os]')?.textContent).toBe('Windows x86_64');
    await waitFor(() => expect(document.querySelector('[data-about-version]')?.textContent).toBe('Version 1.4.43'));

    fireEvent.click(document.querySelector('[data-about-agent]')!);
    await waitFor(() => expect(toasts()).toEqual(['success:Copy success']));
    expect(host.callsOf('plugin:clipboard-manager|write_text')[0]?.args).toEqual({ text: 'my agent/1.0' });

    fireEvent.click(document.querySelector('[data-about-kernel]')!);
    expect(document.querySelector('[data-core-info]')?.textContent).toBe(ENGINE_OUTPUT);
    fireEvent.click(sheet('core-info')!.querySelector('[data-sheet-close]')!);
    expect(sheet('core-info')).toBeNull();

    fireEvent.click(document.querySelector('[data-about-link="website"]')!);
    await waitFor(() => expect(host.callsOf('plugin:opener|open_url')).toHaveLength(1));

    fireEvent.click(document.querySelector('[data-about-developer]')!);
    expect(setActiveScreen).toHaveBeenCalledWith('developer_options');
    expect(sheet('about')).toBeNull();
  });
});
