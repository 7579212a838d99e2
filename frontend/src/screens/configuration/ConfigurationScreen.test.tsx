import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { mutate, SWRConfig } from 'swr';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FetchConfigResponse } from '../../bridge';
import { take_add_request_name } from '../../data/add-request';
import { SqlHost } from '../../data/testing/sql-host';
import { AppContext, DEFAULT_APP_CONTEXT, type AppContextValue } from '../../frame/app-context';
import { current_toasts, dismiss_toast } from '../../frame/toast';
import { fakePage } from '../../test-support/page';
import ConfigurationScreen from '../ConfigurationScreen';
import { format_date, format_traffic, usage_percent } from './format';
import { reset_subscription_db_for_tests } from '../../test-support/page-reset';

const DAY = 86_400_000;

async function screenOn(rows: { name: string; url: string | null; used: number | null; total: number | null; expire: number; updated: number; site?: string }[], settings: Record<string, unknown> = {}) {
  const page = fakePage(settings);
  reset_subscription_db_for_tests();
  const sql = (await SqlHost.create()).install(page.host);
  rows.forEach((r, i) => {
    sql.db.run(
      'INSERT INTO subscriptions (identifier, name, subscription_url, official_website, used_traffic, total_traffic, expire_time, last_update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
      [`id${i}`, r.name, r.url, r.site ?? 'http://provider.test', r.used, r.total, r.expire, r.updated],
    );
    sql.db.run('INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)', [`id${i}`, '{"outbounds":[]}']);
  });
  const server: { next: FetchConfigResponse } = { next: { data: { outbounds: [] }, headers: {}, status: 200 } };
  page.host
    .handle('fetch_config_staged', () => sql.stagedAnswer(server.next))
    .handle('get_app_version', () => '1.0.0')
    .handle('plugin:os|os_type', () => 'linux')
    .handle('plugin:os|arch', () => 'x86_64')
    .handle('plugin:os|version', () => '6.1')
    .handle('plugin:fs|read_text_file', () => '{"outbounds":[{"tag":"local"}]}');
  const ctx: AppContextValue = { ...DEFAULT_APP_CONTEXT, setDeepLinkApplyUrl: vi.fn(), setDeepLinkApplyAutoStart: vi.fn() };
  const view = render(
    // The page's shared cache, without merging this test's reads with the previous test's.
    <SWRConfig value={{ dedupingInterval: 0 }}>
      <AppContext.Provider value={ctx}>
        <ConfigurationScreen />
      </AppContext.Provider>
    </SWRConfig>,
  );
  return { ...page, sql, server, ctx, view };
}

function row(name: string): HTMLElement {
  const el = screen.getByText(name).closest<HTMLElement>('[data-subscription-row]');
  if (!el) throw new Error(`no row ${name}`);
  return el;
}

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});

afterEach(async () => {
  cleanup();
  await mutate(() => true, undefined, { revalidate: false });
});

describe('figures of a row', () => {
  it.each([
    { bytes: 1536, text: '1.5KB' },
    { bytes: 2 ** 30, text: '1GB' },
    { bytes: 512, text: '512B' },
    { bytes: 1125899906842624, text: '1PB' },
    { bytes: 1.5 * 2 ** 30 + 12345, text: '1.5GB' },
    { bytes: NaN, text: '' },
    { bytes: null, text: '' },
  ])('$bytes bytes read $text', ({ bytes, text }) => {
    expect(format_traffic(bytes)).toBe(text);
  });

  it.each([
    { used: 50, total: 0, percent: 0 },
    { used: 50, total: null, percent: 0 },
    { used: 100, total: 100, percent: 100 },
    { used: 300, total: 100, percent: 100 },
    { used: 999, total: 1000, percent: 99 },
  ])('$used of $total is $percent %', ({ used, total, percent }) => {
    const r = { id: 1, identifier: 'x', name: '', used_traffic: used, total_traffic: total, subscription_url: '', official_website: '', expire_time: 0, last_update_time: 0 };
    expect(usage_percent(r)).toBe(percent);
  });
});

// Generous bounds: the first render loads the screen's modules and the database engine.
const LOAD = { timeout: 15_000 };

describe('dates', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    { locale: 'en-US', text: '01/31/2027' },
    { locale: 'zh-CN', text: '2027/01/31' },
    { locale: 'de-DE', text: '31.01.2027' },
    { locale: 'ja-JP', text: '2027/01/31' },
  ])('a date alone in $locale reads $text', ({ locale, text }) => {
    vi.stubGlobal('navigator', { ...navigator, language: locale });
    expect(format_date(new Date(2027, 0, 31, 18, 30).getTime())).toBe(text);
  });
});

describe('configuration screen', { timeout: 30_000 }, () => {
  it('lists subscriptions with usage, days from the last update, local files and used-up plans', async () => {
    const now = Date.now();
    await screenOn([
      { name: 'Work', url: 'https://a.test', used: 1536, total: 2 ** 30, expire: now + 10 * DAY, updated: now - 3 * DAY },
      { name: 'Local', url: 'file:///x.json', used: 0, total: 1125899906842624, expire: 32503680000000, updated: now },
      { name: 'Spent', url: 'https://b.test', used: 100, total: 100, expire: now + DAY, updated: now },
    ]);
    await screen.findByText('Work', {}, LOAD);
    expect(within(row('Work')).getByText(/1.5KB \/ 1GB/).textContent).toBe('1.5KB / 1GB · 13 Days');
    expect(row('Local').querySelector('[data-row-usage]')?.textContent).toBe('Local file, no expire');
    expect(row('Spent').querySelector('[data-icon="used-up"]')).not.toBeNull();
    expect(row('Work').querySelector('[data-icon="used-up"]')).toBeNull();
    expect(screen.getByText('Update All')).toBeTruthy();
  });

  it('refreshes a row from its action bar and shows the outcome; deletes at once', async () => {
    const now = Date.now();
    const { server, sql } = await screenOn([{ name: 'Work', url: 'https://a.test', used: 0, total: 1000, expire: now + 5 * DAY, updated: now }]);
    fireEvent.click(await screen.findByText('Work', {}, LOAD));
    server.next = { data: { outbounds: [] }, headers: { 'subscription-userinfo': 'upload=512; download=512; total=2048; expire=1' }, status: 200 };
    fireEvent.click(screen.getByText('Update'));
    await waitFor(() => expect(row('Work').querySelector('[data-row-message="success"]')?.textContent).toBe('Update config success'));
    await waitFor(() => expect(row('Work').querySelector('[data-row-usage]')?.textContent).toMatch(/^1KB \/ 2KB/));

    fireEvent.click(screen.getByText('Delete'));
    await waitFor(() => expect(screen.queryByText('Work')).toBeNull());
    expect(sql.rows('SELECT COUNT(*) AS n FROM subscription_configs')).toEqual([{ n: 0 }]);
    await screen.findByText('No configs yet');
  });

  it('keeps a row whose refresh answered without a configuration, and says so', async () => {
    const now = Date.now();
    const { server } = await screenOn([{ name: 'Work', url: 'https://a.test', used: 10, total: 1000, expire: now + 5 * DAY, updated: now }]);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await screen.findByText('Work', {}, LOAD);
    server.next = { data: null, headers: { 'subscription-userinfo': 'upload=999; total=1000' }, status: 200 };
    act(() => {
      fireEvent.click(screen.getByText('Update All'));
    });
    await waitFor(() => expect(row('Work').querySelector('[data-row-message="error"]')?.textContent).toBe('Update config failed'));
    expect(row('Work').querySelector('[data-row-usage]')?.textContent).toMatch(/^10B \/ 1000B/);
  });

  it('validates the add dialog and hands a valid URL with its name to the apply flow', async () => {
    const { ctx, host } = await screenOn([]);
    fireEvent.click(await screen.findByText('Add config', {}, LOAD));
    const url = document.querySelector<HTMLInputElement>('[data-add-url]');
    const submit = document.querySelector<HTMLButtonElement>('[data-add-submit]');
    if (!url || !submit) throw new Error('no dialog');
    const shown = () => document.querySelector('[data-add-url-error]')?.textContent;
    fireEvent.keyDown(url, { key: 'Enter' });
    expect(shown()).toBe('Url cannot be empty');
    fireEvent.click(submit);
    expect(shown()).toBe('Url cannot be empty');
    fireEvent.change(url, { target: { value: 'abc' } });
    expect(shown()).toBe('Please input valid url');
    fireEvent.change(url, { target: { value: ' abc:def ' } });
    expect(shown()).toBeUndefined();
    const name = document.querySelector('[data-add-name]') as HTMLInputElement;
    fireEvent.change(name, { target: { value: 'Mine' } });
    // Enter submits from either field, except while an input method is composing.
    fireEvent.keyDown(name, { key: 'Enter', isComposing: true });
    expect(document.querySelector('[data-add-dialog]')).not.toBeNull();
    fireEvent.keyDown(name, { key: 'Enter' });
    expect(document.querySelector('[data-add-dialog]')).toBeNull();
    expect(ctx.setDeepLinkApplyAutoStart).toHaveBeenCalledWith(false);
    // The URL is handed on, and so stored, without its surrounding blanks.
    expect(ctx.setDeepLinkApplyUrl).toHaveBeenCalledWith('abc:def');
    expect(take_add_request_name('abc:def')).toBe('Mine');
    expect(host.callsOf('fetch_config_staged')).toEqual([]);
  });

  it('adds a dropped file while shown, when local files are on', async () => {
    const { host } = await screenOn([], { support_local_file_key: true });
    await screen.findByText('No configs yet', {}, LOAD);
    await waitFor(() => expect(host.listenerCount('tavrix://drag-drop')).toBe(1));
    host.emit('tavrix://drag-drop', { paths: ['/home/me/sub.json', '/home/me/b.json'], position: { x: 1, y: 1 } });
    await screen.findByText('sub.json');
    expect(row('sub.json').querySelector('[data-row-usage]')?.textContent).toBe('Local file, no expire');
    cleanup();
    expect(host.listenerCount('tavrix://drag-drop')).toBe(0);
  });
  it('shows no usage bar and no expiry for a plan whose server gave none', async () => {
    const now = Date.now();
    await screenOn([
      // What an answer without a usage header stores: 2 bytes used of a 1-byte plan, expiring at 1 s.
      { name: 'Bare', url: 'https://a.test', used: 2, total: 1, expire: 1000, updated: now },
      // Zero is "no quota" and "no expiry".
      { name: 'Zero', url: 'https://b.test', used: 0, total: 0, expire: 0, updated: now },
      { name: 'Quota only', url: 'https://c.test', used: 1536, total: 2 ** 30, expire: 0, updated: now },
      { name: 'Expiry only', url: 'https://d.test', used: 0, total: 0, expire: now + 10 * DAY, updated: now },
    ]);
    await screen.findByText('Bare', {}, LOAD);
    const usage = (name: string) => row(name).querySelector('[data-row-usage]')?.textContent;
    expect([usage('Bare'), usage('Zero'), usage('Quota only'), usage('Expiry only')]).toEqual(['No usage data', 'No usage data', '1.5KB / 1GB', '10 Days']);
    for (const name of ['Bare', 'Zero', 'Expiry only']) {
      expect(row(name).querySelector('[data-usage-bar]')).toBeNull();
      expect(row(name).querySelector('[data-icon="used-up"]')).toBeNull();
      expect((row(name).querySelector('[data-row-name]') as HTMLElement).style.color).toBe('');
    }
    expect(row('Quota only').querySelector('[data-usage-bar]')).not.toBeNull();

    fireEvent.click(screen.getByText('Bare'));
    fireEvent.click(screen.getByText('Details'));
    const sheet = await waitFor(() => document.querySelector<HTMLElement>('[data-details-sheet]') ?? Promise.reject(new Error('no sheet')));
    expect(within(sheet).queryByText('Expired at')).toBeNull();
    expect(within(sheet).getByText('No usage data')).toBeTruthy();
    expect(sheet.querySelector('[data-usage-bar]')).toBeNull();
  });

  it('copies the link and the content of the details sheet through the host clipboard', async () => {
    // As in the web view: the page's own clipboard refuses a write that follows an awaited read.
    const refused = vi.fn(() => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')));
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: refused }, configurable: true });
    for (const t of current_toasts()) dismiss_toast(t.id);
    try {
      const { host } = await screenOn([{ name: 'Work', url: 'https://a.test/sub', used: 0, total: 1000, expire: 0, updated: Date.now() }]);
      host.handle('plugin:clipboard-manager|write_text', () => null);
      fireEvent.click(await screen.findByText('Work', {}, LOAD));
      fireEvent.click(screen.getByText('Details'));
      fireEvent.click(await waitFor(() => document.querySelector<HTMLElement>('[data-copy-url]') ?? Promise.reject(new Error('no sheet'))));
      await waitFor(() => expect(current_toasts().map((t) => t.text)).toContain('Link copied'));
      fireEvent.click(document.querySelector('[data-copy-config]') as HTMLElement);
      await waitFor(() => expect(current_toasts().map((t) => t.text)).toContain('Config content copied'));
      expect(current_toasts().map((t) => t.text)).not.toContain('Copy failed');
      expect(host.callsOf('plugin:clipboard-manager|write_text').map((c) => c.args.text)).toEqual(['https://a.test/sub', JSON.stringify({ outbounds: [] }, null, 2)]);
      expect(refused).not.toHaveBeenCalled();
    } finally {
      Reflect.deleteProperty(navigator, 'clipboard');
      for (const t of current_toasts()) dismiss_toast(t.id);
    }
  });

  it('shows the expiry of the details sheet as the date alone', async () => {
    const expire = new Date(2027, 0, 31, 18, 30).getTime();
    await screenOn([{ name: 'Work', url: 'https://a.test', used: 0, total: 1000, expire, updated: Date.now() }]);
    fireEvent.click(await screen.findByText('Work', {}, LOAD));
    fireEvent.click(screen.getByText('Details'));
    const shown = await waitFor(() => document.querySelector('[data-sheet-expiry]')?.textContent ?? Promise.reject(new Error('no expiry')));
    expect(shown).toMatch(/^01\/31\/2027 · -?\d+ Days$/);
  });
});
