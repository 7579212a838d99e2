import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeColorScheme } from '../test-support/media';
import { fakePage } from '../test-support/page';
import { start_window_jobs } from './page-entry';
import { PageRoot } from './PageRoot';
import { view_for_address } from './routing';
import { install_context_menu_guard } from './shell-start';
import { set_current_language_for_tests } from '../test-support/page-reset';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  set_current_language_for_tests('en');
  window.history.replaceState(null, '', '/');
});

describe('routing by windowTag', () => {
  it.each([
    { search: '', view: 'main', warned: true },
    { search: '?windowTag=main', view: 'main', warned: false },
    { search: '?windowTag=sing-box-log', view: 'log', warned: false },
    { search: '?windowTag=sing-box-log&x=1', view: 'log', warned: false },
    { search: '?windowTag=', view: 'empty', warned: false },
    { search: '?windowTag=settings', view: 'empty', warned: false },
  ])('"$search" shows $view', ({ search, view, warned }) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(view_for_address(search)).toBe(view);
    if (warned) expect(warn).toHaveBeenCalledWith('No windowTag found in URL, defaulting to main window');
    else expect(warn).not.toHaveBeenCalled();
  });

  it('starts the window-wide jobs by window label only', () => {
    const job = vi.fn(async () => undefined);
    start_window_jobs('sing-box-log', [job]);
    expect(job).not.toHaveBeenCalled();
    start_window_jobs('main', [job, job]);
    expect(job).toHaveBeenCalledTimes(2);
  });
});

function openPage(search: string, settings: Record<string, unknown> = {}) {
  fakeColorScheme(false);
  window.history.replaceState(null, '', `/index.html${search}`);
  const page = fakePage(settings);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  const view = render(<PageRoot />);
  return { ...page, ...view };
}

// A screen loaded on first use arrives when its module has been transformed and imported, which
// can take a while on a busy machine; this is an upper bound for waiting, not a speed check.
const LOAD = { timeout: 15_000 };

function dockState() {
  return [...document.querySelectorAll('.tavrix-dock button')].map((b) => [
    b.getAttribute('data-screen'),
    b.getAttribute('data-active'),
    b.textContent,
  ]);
}

describe('page views', { timeout: 30_000 }, () => {
  it('an unknown tag gives an empty page that still follows the stored theme', async () => {
    const { container } = openPage('?windowTag=elsewhere', { theme_pref_key: 'dark' });
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe('dark'));
    expect(container.innerHTML).toBe('');
  });

  it('the log window reads its language before it shows anything', async () => {
    openPage('?windowTag=sing-box-log', { language: 'zh' });
    expect(await screen.findByText('日志查看', {}, LOAD)).toBeTruthy();
    expect(document.querySelector('.tavrix-dock')).toBeNull();
  });
});

describe('main shell', { timeout: 30_000 }, () => {
  it('starts on home, switches screens from the dock and loads the others on first use', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    openPage('');
    expect(warn).toHaveBeenCalledWith('No windowTag found in URL, defaulting to main window');
    expect(dockState()).toEqual([
      ['home', 'true', 'Home'],
      ['configuration', 'false', 'Config'],
      ['settings', 'false', 'Settings'],
    ]);
    expect(document.querySelector('[data-screen-page="home"]')).toBeTruthy();

    fireEvent.click(screen.getByText('Config'));
    expect(await screen.findByRole('heading', { name: 'My config' }, LOAD)).toBeTruthy();
    expect(dockState().map(([s, a]) => [s, a])).toEqual([
      ['home', 'false'],
      ['configuration', 'true'],
      ['settings', 'false'],
    ]);

    // The developer options are reached through the about sheet of the settings screen.
    fireEvent.click(screen.getByText('Settings'));
    fireEvent.click(await screen.findByText('About', {}, LOAD));
    fireEvent.click(await screen.findByText('Developer options', {}, LOAD));
    expect(await screen.findByRole('heading', { name: 'Developer options' }, LOAD)).toBeTruthy();
    expect(dockState().map(([, a]) => a)).toEqual(['false', 'false', 'false']);

    fireEvent.click(screen.getByText('Settings'));
    expect(await screen.findByRole('heading', { name: 'Settings' }, LOAD)).toBeTruthy();
    expect(dockState().map(([, a]) => a)).toEqual(['false', 'false', 'true']);
  });

  it('relabels the dock once the stored language has been read', async () => {
    openPage('?windowTag=main', { language: 'zh' });
    await waitFor(() => expect(dockState().map(([, , label]) => label)).toEqual(['主页', '配置', '设置']));
  });

  it('switching the theme in the developer options recolours the page and stores the choice', async () => {
    const { store, host } = openPage('?windowTag=main', { theme_pref_key: 'light' });
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe('light'));
    fireEvent.click(screen.getByText('Settings'));
    fireEvent.click(await screen.findByText('About', {}, LOAD));
    fireEvent.click(await screen.findByText('Developer options', {}, LOAD));
    fireEvent.click(await screen.findByText('Appearance', {}, LOAD));
    fireEvent.click(await screen.findByRole('radio', { name: 'Dark' }, LOAD));
    await waitFor(() => expect(store.savedContents()?.theme_pref_key).toBe('dark'));
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(host.emitted).toContainEqual({ event: 'tavrix:theme-change', payload: 'dark' });
    // The appearance row's badge follows the choice.
    await waitFor(() => expect(document.querySelector('[data-settings-row="appearance"]')?.textContent).toContain('Dark'));
  });

  it('logs the window geometry once', async () => {
    openPage('?windowTag=main');
    const info = vi.mocked(console.info);
    await waitFor(() => expect(info).toHaveBeenCalledWith('[window-geometry:webview]', expect.objectContaining({
      innerWidth: window.innerWidth,
      screen: expect.objectContaining({ availWidth: window.screen.availWidth }),
    })));
  });
});

describe('context-menu guard', () => {
  it.each([
    { name: 'toggle on', settings: { developer_toggle_key: true }, fail: false, cancelled: false },
    { name: 'toggle off', settings: { developer_toggle_key: false }, fail: false, cancelled: true },
    { name: 'toggle absent', settings: {}, fail: false, cancelled: true },
    { name: 'toggle unreadable', settings: { developer_toggle_key: true }, fail: true, cancelled: true },
  ])('$name: menu cancelled $cancelled', async ({ settings, fail, cancelled }) => {
    const { host, store } = fakePage(settings);
    if (fail) store.failLoad = 'store unavailable';
    const remove = install_context_menu_guard();
    await waitFor(() => expect(host.calls.length).toBeGreaterThan(fail ? 0 : 1));
    await act(async () => undefined);
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(cancelled);
    remove();
  });
});
