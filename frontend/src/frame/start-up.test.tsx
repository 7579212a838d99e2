/**
 * What the main window does before its first paint: the first screen's settings come in one call
 * of the host, the first screen shows without a fade-in, and network work and saves wait for the
 * paint.
 */
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import useSWR, { mutate } from 'swr';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { read_subscription_list_at_start, subscription_list, SUBSCRIPTION_LIST_KEY } from '../data/subscriptions';
import { SqlHost } from '../data/testing/sql-host';
import { SubscriptionPicker } from '../screens/home/SubscriptionPicker';
import { fakeColorScheme } from '../test-support/media';
import { fakePage, storeOps } from '../test-support/page';
import { FIRST_SCREEN_KEYS, read_setting, read_settings_at_start, SETTING_KEYS, write_setting } from '../utils/settings-store';
import { FIRST_PAINT_LIMIT_MS, after_first_paint, first_screen_drawn } from './first-paint';
import { MAIN_WINDOW_JOBS, start_window_jobs } from './page-entry';
import { PageRoot } from './PageRoot';
import { reset_first_paint_for_tests, reset_subscription_db_for_tests, set_current_language_for_tests } from '../test-support/page-reset';

afterEach(async () => {
  cleanup();
  set_current_language_for_tests('en');
  window.history.replaceState(null, '', '/');
  await mutate(() => true, undefined, { revalidate: false });
});

describe('settings at start', () => {
  it('the main window draws its first screen on one read of its settings', { timeout: 20_000 }, async () => {
    fakeColorScheme(false);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    window.history.replaceState(null, '', '/index.html');
    const { host } = fakePage({ theme_pref_key: 'dark', language: 'zh', rule_mode_key: 'global', developer_toggle_key: true });
    read_settings_at_start();
    render(<PageRoot />);
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe('dark'));
    await waitFor(() => expect(document.querySelector('[data-mode="global"]')?.getAttribute('data-active')).toBe('true'));
    await waitFor(() => expect(screen.getByText('设置')).toBeTruthy());
    expect(host.callsOf('plugin:store|get_many')).toHaveLength(1);
    // Keys read once at start are never asked for one by one (some are read again later on, by
    // the work that follows the first paint).
    const single = host.callsOf('plugin:store|get').map((c) => c.args.key as string);
    const firstScreen = ['theme_pref_key', 'language', 'developer_toggle_key', 'rule_mode_key', 'auto_connect_key'];
    expect(firstScreen.every((k) => FIRST_SCREEN_KEYS.includes(k))).toBe(true);
    expect(single.filter((k) => firstScreen.includes(k))).toEqual([]);
  });

  it('answers each key once from the start read; a key written meanwhile is read again', async () => {
    const { host } = fakePage({ language: 'zh', proxy_port_key: 7890 });
    read_settings_at_start(['language', 'proxy_port_key', 'rule_mode_key']);
    await write_setting('proxy_port_key', 8080);
    expect(await read_setting('language')).toBe('zh');
    expect(await read_setting('proxy_port_key')).toBe(8080);
    expect(await read_setting('rule_mode_key')).toBeUndefined();
    // Later reads ask the store again.
    expect(await read_setting('language')).toBe('zh');
    expect(storeOps(host)).toEqual([
      'load',
      'get_many',
      'set proxy_port_key',
      'save',
      'get proxy_port_key',
      'get language',
    ]);
  });

  it('a failed start read leaves every key to its own read', async () => {
    const { host } = fakePage({ language: 'zh' });
    host.handle('plugin:store|get_many', () => {
      throw 'store busy';
    });
    read_settings_at_start(['language']);
    expect(await read_setting('language')).toBe('zh');
    expect(host.callsOf('plugin:store|get')).toHaveLength(1);
  });
});

describe('first paint', () => {
  it('the first screen shows without a fade-in; a screen switched to fades in', { timeout: 20_000 }, async () => {
    fakeColorScheme(false);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    window.history.replaceState(null, '', '/index.html');
    fakePage();
    render(<PageRoot />);
    const screenBox = () => document.querySelector('.tavrix-screen-area > div');
    await waitFor(() => expect(document.querySelector('[data-screen-page="home"]')).not.toBeNull());
    expect(screenBox()?.classList.contains('tavrix-screen-enter')).toBe(false);
    fireEvent.click(document.querySelector('.tavrix-dock button[data-screen="settings"]') as Element);
    await waitFor(() => expect(screenBox()?.classList.contains('tavrix-screen-enter')).toBe(true), { timeout: 15_000 });
  });

  it('network work and saves of the start jobs wait for the first paint', async () => {
    const { host } = fakePage();
    reset_subscription_db_for_tests();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const before = (cmd: string) => host.calls.filter((c) => c.cmd.startsWith(cmd)).length;
    // The tray and the listeners only (their handlers are absent here and fail quietly).
    start_window_jobs('main', MAIN_WINDOW_JOBS);
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(before('plugin:http|')).toBe(0);
    expect(before('plugin:sql|')).toBe(0);
    expect(storeOps(host)).toEqual([]);
    expect(host.callsOf('get_pending_deep_link')).toHaveLength(0);
    const reported = () => host.emitted.filter((e) => e.event === 'tavrix://first-paint').length;
    expect(reported()).toBe(0);
    first_screen_drawn();
    await after_first_paint();
    // The host hears of the first paint once, and its own start work follows.
    await vi.waitFor(() => expect(reported()).toBe(1));
    await vi.waitFor(() => expect(before('plugin:http|')).toBeGreaterThan(0));
    await vi.waitFor(() => expect(host.callsOf('get_pending_deep_link')).toHaveLength(1));
  });

  it('a page that never paints its first frame starts its work after the limit', async () => {
    reset_first_paint_for_tests();
    vi.useFakeTimers();
    const frame = vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 0);
    try {
      let started = false;
      void after_first_paint().then(() => (started = true));
      first_screen_drawn();
      await vi.advanceTimersByTimeAsync(FIRST_PAINT_LIMIT_MS - 10);
      expect(started).toBe(false);
      await vi.advanceTimersByTimeAsync(20);
      expect(started).toBe(true);
    } finally {
      frame.mockRestore();
      vi.useRealTimers();
    }
  });
});

describe('start order', () => {
  it('the list read at start is read again after the duplicates went, and a selection of a deleted row is repaired', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const page = fakePage({ [SETTING_KEYS.selected_subscription_identifier]: 'old' });
    reset_subscription_db_for_tests();
    const sql = (await SqlHost.create()).install(page.host);
    for (const [identifier, name] of [['old', 'Work (first import)'], ['new', 'Work']] as const) {
      sql.db.run('INSERT INTO subscriptions (identifier, name, subscription_url) VALUES (?, ?, ?)', [identifier, name, 'https://a.test/sub']);
    }
    // As the page starts: the list is read at once, the clean-up waits for the first paint.
    read_subscription_list_at_start();
    start_window_jobs('main', MAIN_WINDOW_JOBS);
    function Picker() {
      const { data } = useSWR(SUBSCRIPTION_LIST_KEY, subscription_list);
      return <SubscriptionPicker rows={data} onChosen={() => undefined} />;
    }
    render(<Picker />);
    first_screen_drawn();
    await waitFor(() => expect(sql.db.exec('SELECT identifier FROM subscriptions')[0]?.values).toEqual([['new']]));
    await waitFor(() => expect(page.store.contents()[SETTING_KEYS.selected_subscription_identifier]).toBe('new'));
    await waitFor(() => expect(document.querySelector('[data-subscription-picker]')?.textContent).toContain('Work'));
    expect(document.querySelector('[data-subscription-picker]')?.textContent).not.toContain('first import');
  });
});
