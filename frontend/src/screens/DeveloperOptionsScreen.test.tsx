import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { current_toasts, dismiss_toast } from '../frame/toast';
import { fakePage } from '../test-support/page';
import { failStoreSet } from '../test-support/store-failures';
import DeveloperOptionsScreen from './DeveloperOptionsScreen';
import { IDLE_UPDATE_LINK, UpdateLinkContext } from './settings/update-link';

afterEach(() => {
  cleanup();
  localStorage.clear();
  for (const t of current_toasts()) dismiss_toast(t.id);
});

const toasts = () => current_toasts().map((t) => `${t.kind}:${t.text}`);
const row = (id: string) => document.querySelector(`[data-settings-row="${id}"]`) as HTMLElement | null;
const sheet = (id: string) => document.querySelector(`[data-sheet="${id}"]`) as HTMLElement | null;
const choices = (id: string) =>
  [...sheet(id)!.querySelectorAll('[role="radio"]')].map((r) => `${r.getAttribute('data-choice')}${r.getAttribute('aria-checked') === 'true' ? '*' : ''}`);

function openDeveloperOptions(settings: Record<string, unknown> = {}, opts: { running?: boolean } = {}) {
  const page = fakePage(settings);
  page.host
    .handle('plugin:os|os_type', () => 'windows')
    .handle('is_running', () => opts.running ?? false)
    .handle('get_optimal_local_dns_server', () => '119.29.29.29')
    .handle('create_window', () => null)
    .handle('reload_config', () => 'ok');
  const triggerImmediateCheck = vi.fn();
  render(
    <UpdateLinkContext.Provider value={{ ...IDLE_UPDATE_LINK, triggerImmediateCheck }}>
      <DeveloperOptionsScreen />
    </UpdateLinkContext.Provider>,
  );
  return { ...page, triggerImmediateCheck };
}

async function confirmSheet(id: string) {
  await act(async () => {
    fireEvent.click(sheet(id)!.querySelector('[data-sheet-confirm]')!);
  });
}

describe('developer options', { timeout: 30_000 }, () => {
  it('shows the rows of both cards in order; the direct DNS row only while DHCP is off', async () => {
    const { store } = openDeveloperOptions();
    await waitFor(() => expect(row('direct-dns')).toBeTruthy());
    const ids = () => [...document.querySelectorAll('[data-settings-row]')].map((r) => r.getAttribute('data-settings-row'));
    expect(ids()).toEqual([
      'developer-toggle',
      'dhcp',
      'local-config',
      'node-protocol',
      'appearance',
      'stage',
      'tun-stack',
      'direct-dns',
      'user-agent',
      'helper-install',
      'helper-probe',
      'log-window',
    ]);
    // Another window switching DHCP on is seen by the 500 ms poll.
    store.files.get('settings.json')!.set('use_dhcp_key', true);
    await waitFor(() => expect(row('direct-dns')).toBeNull(), { timeout: 2000 });
    expect((row('dhcp')!.querySelector('input') as HTMLInputElement).checked).toBe(true);
  });

  it('the stage sheet offers Dev only with allowDev, and adds it at the next 500 ms poll after the flag is set', async () => {
    // Only the poll's interval timer is under the test's control; everything else runs as usual.
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      openDeveloperOptions();
      await waitFor(() => expect(row('stage')!.textContent).toContain('Stable'));
      fireEvent.click(row('stage')!);
      expect(choices('stage')).toEqual(['stable*', 'beta']);
      expect(sheet('stage')!.querySelector('[data-allow-dev-hint]')?.textContent).toBe(
        'Set allowDev=true in localStorage to enable developer version.',
      );
      localStorage.setItem('allowDev', 'true');
      await act(async () => {
        vi.advanceTimersByTime(500);
      });
      expect(choices('stage')).toEqual(['stable*', 'beta', 'dev']);
      expect(sheet('stage')!.querySelector('[data-allow-dev-hint]')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('a stored "dev" without allowDev shows Dev, marks no choice, and Confirm stores it again without a check', async () => {
    const { store, triggerImmediateCheck } = openDeveloperOptions({ stage_version_key: 'dev' });
    await waitFor(() => expect(row('stage')!.textContent).toContain('Dev'));
    fireEvent.click(row('stage')!);
    expect(choices('stage')).toEqual(['stable', 'beta']);
    await confirmSheet('stage');
    expect(sheet('stage')).toBeNull();
    expect(store.savedContents()?.stage_version_key).toBe('dev');
    expect(triggerImmediateCheck).not.toHaveBeenCalled();
  });

  it('changing the stage checks for updates at once; confirming the same stage does not; a failed write keeps the sheet', async () => {
    const page = openDeveloperOptions();
    const { store, triggerImmediateCheck } = page;
    await waitFor(() => expect(row('stage')!.textContent).toContain('Stable'));
    fireEvent.click(row('stage')!);
    await confirmSheet('stage');
    expect(triggerImmediateCheck).not.toHaveBeenCalled();

    fireEvent.click(row('stage')!);
    fireEvent.click(within(sheet('stage')!).getByRole('radio', { name: 'Beta' }));
    await confirmSheet('stage');
    expect(store.savedContents()?.stage_version_key).toBe('beta');
    expect(row('stage')!.textContent).toContain('Beta');
    expect(triggerImmediateCheck).toHaveBeenCalledTimes(1);

    failStoreSet(page, 'stage_version_key');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fireEvent.click(row('stage')!);
    fireEvent.click(within(sheet('stage')!).getByRole('radio', { name: 'Stable' }));
    await confirmSheet('stage');
    expect(sheet('stage')).toBeTruthy();
    expect(error).toHaveBeenCalledWith('Failed to save stage version:', expect.anything());
    expect(triggerImmediateCheck).toHaveBeenCalledTimes(1);
  });

  it('the TUN stack sheet opens on the stored stack, stores a new one, and keeps the sheet when the write fails', async () => {
    const page = openDeveloperOptions({ tun_stack_key: 'gvisor' });
    await waitFor(() => expect(row('tun-stack')!.querySelector('[data-tun-stack-badge]')?.getAttribute('data-tun-stack-badge')).toBe('gvisor'));
    fireEvent.click(row('tun-stack')!);
    expect(choices('tun-stack')).toEqual(['system', 'gvisor*', 'mixed']);
    fireEvent.click(sheet('tun-stack')!.querySelector('[data-choice="mixed"]')!);
    await confirmSheet('tun-stack');
    expect(page.store.savedContents()?.tun_stack_key).toBe('mixed');
    expect(row('tun-stack')!.querySelector('[data-tun-stack-badge]')?.getAttribute('data-tun-stack-badge')).toBe('mixed');

    failStoreSet(page, 'tun_stack_key');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fireEvent.click(row('tun-stack')!);
    expect(choices('tun-stack')).toEqual(['system', 'gvisor', 'mixed*']);
    fireEvent.click(sheet('tun-stack')!.querySelector('[data-choice="system"]')!);
    await confirmSheet('tun-stack');
    expect(sheet('tun-stack')).toBeTruthy();
    expect(error).toHaveBeenCalledWith('Failed to save tun stack:', expect.anything());
    expect(row('tun-stack')!.querySelector('[data-tun-stack-badge]')?.getAttribute('data-tun-stack-badge')).toBe('mixed');
  });

  it.each([
    { stored: ' default ', want: ['default*', 'sfm_1_12', 'sfa_1_12', 'sfi_1_12', 'custom'], field: undefined },
    { stored: 'curl/8.4', want: ['default', 'sfm_1_12', 'sfa_1_12', 'sfi_1_12', 'custom*'], field: 'curl/8.4' },
  ])('the User-Agent sheet opens a stored $stored on its option', async ({ stored, want, field }) => {
    openDeveloperOptions({ user_agent_key: stored });
    fireEvent.click(row('user-agent')!);
    await waitFor(() => expect(choices('user-agent')).toEqual(want));
    const input = document.querySelector('[data-text-field="custom-ua"]') as HTMLInputElement | null;
    expect(input?.value).toBe(field);
  });

  it('a custom User-Agent is stored as typed; one with a control character is refused with an error text', async () => {
    const { store } = openDeveloperOptions();
    fireEvent.click(row('user-agent')!);
    await waitFor(() => expect(sheet('user-agent')).toBeTruthy());
    fireEvent.click(within(sheet('user-agent')!).getByRole('radio', { name: 'custom' }));
    const field = () => document.querySelector('[data-text-field="custom-ua"]') as HTMLInputElement;

    // A text field drops line breaks itself; other control characters come through.
    fireEvent.change(field(), { target: { value: 'agent\u0007\tX' } });
    await confirmSheet('user-agent');
    expect(sheet('user-agent')!.querySelector('[role="alert"]')?.textContent).toBe('User Agent cannot contain line breaks or control characters');
    expect(store.savedContents()?.user_agent_key).toBeUndefined();

    fireEvent.change(field(), { target: { value: '   ' } });
    await confirmSheet('user-agent');
    expect(toasts()).toEqual(['error:User Agent cannot be empty']);

    fireEvent.change(field(), { target: { value: '  my agent/2  ' } });
    await confirmSheet('user-agent');
    await waitFor(() => expect(sheet('user-agent')).toBeNull());
    expect(store.savedContents()?.user_agent_key).toBe('  my agent/2  ');
    expect(toasts()).toContain('success:User Agent settings saved successfully');
  });

  it('the direct DNS sheet starts on the stored server or the back end\'s, and refuses a text that is no address', async () => {
    const { store } = openDeveloperOptions();
    await waitFor(() => expect(row('direct-dns')).toBeTruthy());
    fireEvent.click(row('direct-dns')!);
    const field = () => document.querySelector('[data-text-field="direct-dns"]') as HTMLInputElement;
    await waitFor(() => expect(field().value).toBe('119.29.29.29'));
    expect(document.activeElement).toBe(field());

    fireEvent.change(field(), { target: { value: '1.1.1' } });
    await confirmSheet('direct-dns');
    expect(sheet('direct-dns')!.querySelector('[role="alert"]')?.textContent).toBe('Enter an IP address, a host name or a DNS server address (udp://, tcp://, tls://, quic://, https://, h3://)');
    expect(store.savedContents()?.direct_dns).toBeUndefined();

    fireEvent.change(field(), { target: { value: '  tls://1.1.1.1  ' } });
    await confirmSheet('direct-dns');
    await waitFor(() => expect(sheet('direct-dns')).toBeNull());
    expect(store.savedContents()?.direct_dns).toBe('tls://1.1.1.1');
    expect(toasts()).toContain('success:DNS settings saved successfully');

    fireEvent.click(row('direct-dns')!);
    await waitFor(() => expect(field().value).toBe('tls://1.1.1.1'));
  });

  it('install and probe cannot be tapped again while their call runs, and report the back end\'s answer', async () => {
    const { host } = openDeveloperOptions();
    let finishInstall: (v: null) => void = () => undefined;
    host.handle('engine_ensure_installed', () => new Promise((resolve) => (finishInstall = resolve)));
    host.handle('engine_probe', () => {
      throw 'not installed';
    });
    const install = () => row('helper-install') as HTMLButtonElement;
    fireEvent.click(install());
    fireEvent.click(install());
    expect(install().disabled).toBe(true);
    expect(host.callsOf('engine_ensure_installed')).toHaveLength(1);
    await act(async () => {
      finishInstall(null);
    });
    await waitFor(() => expect(install().disabled).toBe(false));
    expect(toasts()).toEqual(['success:Privileged companion installed']);

    host.handle('engine_ensure_installed', () => {
      throw 'engine_ensure_installed is not available in this build';
    });
    fireEvent.click(install());
    await waitFor(() => expect(toasts()).toContain('error:Install failed: engine_ensure_installed is not available in this build'));

    fireEvent.click(row('helper-probe')!);
    await waitFor(() => expect(toasts()).toContain('error:Probe failed: not installed'));
    host.handle('engine_probe', () => 'running');
    fireEvent.click(row('helper-probe')!);
    await waitFor(() => expect(toasts()).toContain('success:Companion replied: running'));
  });

  it('a developer switch whose write fails flips back and logs', async () => {
    const page = openDeveloperOptions({ show_node_protocol_key: true });
    failStoreSet(page, 'developer_toggle_key');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const toggle = () => row('developer-toggle')!.querySelector('input') as HTMLInputElement;
    fireEvent.click(toggle());
    expect(toggle().checked).toBe(true);
    await waitFor(() => expect(error).toHaveBeenCalledWith('Error saving developer toggle state:', expect.anything()));
    await waitFor(() => expect(toggle().checked).toBe(false));

    const protocol = () => row('node-protocol')!.querySelector('input') as HTMLInputElement;
    await waitFor(() => expect(protocol().checked).toBe(true));
    fireEvent.click(protocol());
    await waitFor(() => expect(page.store.savedContents()?.show_node_protocol_key).toBe(false));
    expect(protocol().checked).toBe(false);
  });

  it('DHCP switched on with the engine running rebuilds the configuration and reloads it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { host, store } = openDeveloperOptions({ proxy_mode_key: 'tun' }, { running: true });
    await waitFor(() => expect(row('dhcp')).toBeTruthy());
    fireEvent.click(row('dhcp')!.querySelector('input')!);
    await waitFor(() => expect(store.savedContents()?.use_dhcp_key).toBe(true));
    // TUN mode reloads in place after the 1,000 ms wait.
    await waitFor(() => expect(host.callsOf('reload_config')).toHaveLength(1), { timeout: 3000 });
    expect(row('direct-dns')).toBeNull();
  });

  it('the log window entry opens the log window for this window', async () => {
    const { host } = openDeveloperOptions();
    fireEvent.click(row('log-window')!);
    await waitFor(() => expect(host.callsOf('create_window')).toHaveLength(1));
    expect(host.callsOf('create_window')[0]?.args).toEqual({ app: 'main', title: 'Log', label: 'sing-box-log', windowTag: 'sing-box-log' });
  });

  it('the appearance sheet hands the choice to the theme and closes', async () => {
    const { store } = openDeveloperOptions({ theme_pref_key: 'light' });
    await waitFor(() => expect(row('appearance')!.textContent).toContain('Light'));
    fireEvent.click(row('appearance')!);
    fireEvent.click(within(sheet('appearance')!).getByRole('radio', { name: 'Dark' }));
    expect(sheet('appearance')).toBeNull();
    await waitFor(() => expect(store.savedContents()?.theme_pref_key).toBe('dark'));
    expect(screen.getByText('Dark')).toBeTruthy();
  });
});
