import { describe, expect, it, vi } from 'vitest';
import { fakePage } from '../test-support/page';
import { current_language, load_language, reload_language, stored_language, translate } from './i18n';
import { MESSAGE_TABLES } from './message-tables';
import { reset_settings_store_for_tests, set_current_language_for_tests } from '../test-support/page-reset';

describe('message tables', () => {
  it('have the same keys in the same order, each with a non-empty text', () => {
    expect(Object.keys(MESSAGE_TABLES.zh)).toEqual(Object.keys(MESSAGE_TABLES.en));
    expect(Object.keys(MESSAGE_TABLES.en)).toHaveLength(256);
    for (const lang of ['en', 'zh'] as const) {
      const empty = Object.entries(MESSAGE_TABLES[lang]).filter(([, text]) => text === '');
      expect(empty, lang).toEqual([]);
    }
  });

  it('use the same placeholders in both languages', () => {
    const names = (t: string) => [...t.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();
    for (const [key, text] of Object.entries(MESSAGE_TABLES.en)) {
      expect(names(MESSAGE_TABLES.zh[key as keyof typeof MESSAGE_TABLES.zh]), key).toEqual(names(text));
    }
  });
});

describe('translate', () => {
  it.each([
    {
      lang: 'en' as const,
      key: 'port_occupied_cannot_start',
      values: { port: 6789 },
      want: 'Port 6789 is occupied and Tavrix cannot stop the process. Startup aborted.',
    },
    {
      lang: 'zh' as const,
      key: 'port_occupied_cannot_start',
      values: { port: 6789 },
      want: '端口 6789 被占用，Tavrix 无法停止占用进程，无法启动。',
    },
    { lang: 'en' as const, key: 'rules_bulk_added', values: { added: 3, dupes: 0 }, want: 'Added 3 · 0 duplicate(s) skipped' },
    { lang: 'zh' as const, key: 'rules_bulk_added', values: { added: 3, dupes: 0 }, want: '已添加 3 条 · 跳过 0 条重复' },
    { lang: 'en' as const, key: 'preview_domain', values: { v: '$&.example' }, want: 'domain $&.example' },
    { lang: 'en' as const, key: 'rules_bulk_added', values: { added: 1 }, want: 'Added 1 · {{dupes}} duplicate(s) skipped' },
    { lang: 'zh' as const, key: 'home', values: undefined, want: '主页' },
  ])('$lang $key $values', ({ lang, key, values, want }) => {
    set_current_language_for_tests(lang);
    expect(translate(key, values)).toBe(want);
  });

  it('fills placeholders written with blanks inside the braces', async () => {
    vi.resetModules();
    vi.doMock('./message-tables', () => ({
      MESSAGE_TABLES: { en: { spaced: 'from {{ a }} to {{b }} and {{  a}}' }, zh: { spaced: '' } },
    }));
    const fresh = await import('./i18n');
    expect(fresh.translate('spaced', { a: 1, b: 'x' })).toBe('from 1 to x and 1');
    vi.doUnmock('./message-tables');
  });

  it.each([
    { lang: 'en' as const, args: ['start_vpn_failed', 'Failed to start VPN service'] as const, want: 'Failed to start VPN service' },
    { lang: 'zh' as const, args: ['start_vpn_failed', 'Failed to start VPN service'] as const, want: 'Failed to start VPN service' },
    { lang: 'zh' as const, args: ['update_ready_hint', { v: 1 }, 'v1.5.0 ready to install'] as const, want: 'v1.5.0 ready to install' },
    { lang: 'en' as const, args: ['no_such_key'] as const, want: 'no_such_key' },
    { lang: 'en' as const, args: ['no_such_key', ''] as const, want: 'no_such_key' },
  ])('falls back for a missing key: $args.0 in $lang', ({ lang, args, want }) => {
    set_current_language_for_tests(lang);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(translate(...(args as unknown as Parameters<typeof translate>))).toBe(want);
    expect(warn).toHaveBeenCalledWith(`Translation for "${args[0]}" not found in "${lang}"`);
  });
});

describe('language of the page', () => {
  it.each([
    { stored: { language: 'zh' }, locale: 'en-US', want: 'zh' },
    { stored: { language: 'en' }, locale: 'zh-CN', want: 'en' },
    { stored: {}, locale: 'zh-CN', want: 'zh' },
    { stored: {}, locale: 'zh-TW', want: 'zh' },
    { stored: { language: '' }, locale: 'zh-HK', want: 'zh' },
    { stored: {}, locale: 'en-US', want: 'en' },
    { stored: {}, locale: null, want: 'en' },
    { stored: { language: 'fr' }, locale: 'de-DE', want: 'en' },
  ])('stored $stored, locale $locale: $want', async ({ stored, locale, want }) => {
    const { host, store } = fakePage(stored);
    host.handle('plugin:os|locale', () => locale);
    await expect(stored_language()).resolves.toBe(want);
    expect(store.contents()).toEqual(stored);
  });

  it('starts as "en", loads the stored choice, and keeps "en" when the store fails', async () => {
    set_current_language_for_tests('en');
    const { store } = fakePage({ language: 'zh' });
    expect(current_language()).toBe('en');
    await load_language();
    expect(current_language()).toBe('zh');

    store.failLoad = 'no store';
    reset_settings_store_for_tests();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await expect(load_language()).resolves.toBe('en');
    expect(error).toHaveBeenCalledWith('Failed to initialize language:', 'no store');
    await expect(reload_language()).rejects.toBe('no store');
  });
});
