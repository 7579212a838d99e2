import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeColorScheme } from '../test-support/media';
import { fakePage } from '../test-support/page';
import { ThemeControl } from './theme';
import { current_toasts } from './toast';

afterEach(() => vi.unstubAllGlobals());

function windowThemeCalls(host: ReturnType<typeof fakePage>['host']) {
  return host.calls
    .filter((c) => c.cmd === 'plugin:window|set_theme' || c.cmd === 'set_native_window_theme')
    .map((c) => [c.cmd, c.cmd === 'set_native_window_theme' ? c.args.theme : c.args.value]);
}

describe('theme control at start', () => {
  it.each([
    { stored: { theme_pref_key: 'dark' }, dark: false, pref: 'dark', resolved: 'dark', value: 'dark' },
    { stored: { theme_pref_key: 'light' }, dark: true, pref: 'light', resolved: 'light', value: 'light' },
    { stored: { theme_pref_key: 'system' }, dark: true, pref: 'system', resolved: 'dark', value: null },
    { stored: { theme_pref_key: 'purple' }, dark: false, pref: 'system', resolved: 'light', value: null },
    { stored: {}, dark: true, pref: 'system', resolved: 'dark', value: null },
  ])('stored $stored with a dark system $dark', async ({ stored, dark, pref, resolved, value }) => {
    fakeColorScheme(dark);
    const { host } = fakePage(stored);
    const control = new ThemeControl();
    await control.start();
    expect(control.getState()).toEqual({ pref, resolved });
    expect(document.documentElement.dataset.theme).toBe(pref);
    expect(windowThemeCalls(host)).toEqual([
      ['plugin:window|set_theme', value],
      ['set_native_window_theme', value],
    ]);
    expect(host.callsOf('plugin:window|set_theme')[0]?.args.label).toBe('main');
    control.stop();
  });

  it('keeps "system" when the store cannot be read, and still sets the native theme when the window call fails', async () => {
    fakeColorScheme(false);
    const { host, store } = fakePage();
    store.failLoad = 'store unavailable';
    host.handle('plugin:window|set_theme', () => {
      throw 'no such window';
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const control = new ThemeControl();
    await control.start();
    expect(control.getState().pref).toBe('system');
    expect(warn).toHaveBeenCalledWith('[theme] window.setTheme failed:', 'no such window');
    expect(host.callsOf('set_native_window_theme')).toHaveLength(1);
    control.stop();
  });
});

describe('restarting a control', () => {
  it('a start overtaken by stop and a new start (as in strict mode) leaves one live listener and the stored theme', async () => {
    fakeColorScheme(false);
    const { host } = fakePage({ theme_pref_key: 'dark' });
    const control = new ThemeControl();
    const first = control.start();
    control.stop();
    await Promise.all([first, control.start()]);
    expect(control.getState().pref).toBe('dark');
    expect(document.documentElement.dataset.theme).toBe('dark');
    await vi.waitFor(() => expect(host.listenerCount('tavrix:theme-change')).toBe(1));
    control.stop();
    expect(host.listenerCount('tavrix:theme-change')).toBe(0);
  });
});

describe('switching the theme', () => {
  it('applies, tells every window and stores the choice', async () => {
    fakeColorScheme(false);
    const { host, store } = fakePage({ theme_pref_key: 'light' });
    const root = new ThemeControl();
    const devOptions = new ThemeControl();
    await Promise.all([root.start(), devOptions.start()]);
    const pageEvents: unknown[] = [];
    const onPage = (e: Event) => pageEvents.push((e as CustomEvent).detail);
    window.addEventListener('tavrix:theme-change', onPage);

    await devOptions.setPref('dark');
    await vi.waitFor(() => expect(root.getState()).toEqual({ pref: 'dark', resolved: 'dark' }));
    expect(devOptions.getState().pref).toBe('dark');
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(pageEvents).toEqual(['dark']);
    expect(host.emitted).toContainEqual({ event: 'tavrix:theme-change', payload: 'dark' });
    expect(store.savedContents()?.theme_pref_key).toBe('dark');
    window.removeEventListener('tavrix:theme-change', onPage);
    root.stop();
    devOptions.stop();
  });

  it('a choice the store cannot save goes back in every window, with the reason in a toast', async () => {
    fakeColorScheme(false);
    const { host, store } = fakePage({ theme_pref_key: 'light' });
    const root = new ThemeControl();
    const devOptions = new ThemeControl();
    await Promise.all([root.start(), devOptions.start()]);
    store.failSave = 'Permission denied (os error 13)';

    await expect(devOptions.setPref('dark')).rejects.toBe('Permission denied (os error 13)');
    await vi.waitFor(() => expect(root.getState()).toEqual({ pref: 'light', resolved: 'light' }));
    expect(devOptions.getState().pref).toBe('light');
    expect(document.documentElement.dataset.theme).toBe('light');
    expect(host.emitted.filter((e) => e.event === 'tavrix:theme-change').map((e) => e.payload)).toEqual(['dark', 'light']);
    expect(current_toasts()).toContainEqual(expect.objectContaining({ kind: 'error', text: 'Could not save the setting: Permission denied (os error 13)' }));
    expect(store.contents().theme_pref_key).toBe('light');
    root.stop();
    devOptions.stop();
  });

  it('a failed save does not undo a later choice', async () => {
    fakeColorScheme(false);
    const { host, store } = fakePage({ theme_pref_key: 'light' });
    const control = new ThemeControl();
    await control.start();
    let failFirst: (reason: string) => void = () => undefined;
    host.handle('plugin:store|save', () => new Promise((_, reject) => (failFirst = reject)));
    const first = control.setPref('dark');
    await vi.waitFor(() => expect(host.callsOf('plugin:store|save')).toHaveLength(1));
    host.handle('plugin:store|save', () => null);
    await control.setPref('system');
    failFirst('disk full');
    await expect(first).rejects.toBe('disk full');
    expect(control.getState().pref).toBe('system');
    expect(store.contents().theme_pref_key).toBe('system');
    control.stop();
  });

  it('follows the application event from another window and ignores payloads that are no preference', async () => {
    fakeColorScheme(true);
    const { host } = fakePage({ theme_pref_key: 'light' });
    const control = new ThemeControl();
    await control.start();
    await vi.waitFor(() => expect(host.listenerCount('tavrix:theme-change')).toBe(1));

    host.emit('tavrix:theme-change', 'midnight');
    host.emit('tavrix:theme-change', 'system');
    await vi.waitFor(() => expect(control.getState()).toEqual({ pref: 'system', resolved: 'dark' }));

    control.stop();
    expect(host.listenerCount('tavrix:theme-change')).toBe(0);
    host.emit('tavrix:theme-change', 'light');
    await Promise.resolve();
    expect(control.getState().pref).toBe('system');
  });

  it('re-applies the window theme when the system scheme changes, only while following the system', async () => {
    const scheme = fakeColorScheme(false);
    const { host } = fakePage({ theme_pref_key: 'system' });
    const control = new ThemeControl();
    await control.start();
    host.calls.length = 0;

    scheme.set(true);
    expect(control.getState()).toEqual({ pref: 'system', resolved: 'dark' });
    await vi.waitFor(() => expect(windowThemeCalls(host)).toEqual([
      ['plugin:window|set_theme', null],
      ['set_native_window_theme', null],
    ]));

    await control.apply('light');
    host.calls.length = 0;
    scheme.set(false);
    scheme.set(true);
    expect(control.getState()).toEqual({ pref: 'light', resolved: 'light' });
    expect(windowThemeCalls(host)).toEqual([]);
    control.stop();
  });
});
