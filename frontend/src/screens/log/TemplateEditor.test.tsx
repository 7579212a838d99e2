import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { template_cache_key, template_path_key } from '../../config/templates';
import { current_toasts, dismiss_toast } from '../../frame/toast';
import { fakePage } from '../../test-support/page';
import { failStoreSet } from '../../test-support/store-failures';
import { TemplateEditor } from './TemplateEditor';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  for (const t of current_toasts()) dismiss_toast(t.id);
});

const toasts = () => current_toasts().map((t) => `${t.kind}: ${t.text}`);
const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

const TUN_JSONC = `{
  // the TUN inbound
  "inbounds": [{ "type": "tun", "tag": "tun-in" }],
  /* trailing comma below */
  "route": { "final": "proxy", },
}`;

/**
 * The editor in a page whose host serves `files` (dropped paths) and answers HTTP by path:
 * /ok a template, /missing 404, /hang never.
 */
function openEditor(settings: Record<string, unknown> = {}) {
  const page = fakePage(settings, 'sing-box-log');
  const files: Record<string, string> = {
    '/home/me/notes.txt': 'hello',
    '/home/me/x.JSON': '{}',
    '/home/me/tun.jsonc': TUN_JSONC,
    '/home/me/broken.json': '{"inbounds": [',
  };
  const urls = new Map<number, string>();
  page.host
    .handle('plugin:fs|read_text_file', ({ path }) => {
      const text = files[path];
      if (text === undefined) throw `failed to open file at path: ${path}`;
      return text;
    })
    .handle('plugin:http|fetch', ({ clientConfig }) => {
      urls.set(urls.size + 1, clientConfig.url);
      return urls.size;
    })
    .handle('plugin:http|fetch_send', ({ rid }) => {
      const path = new URL(urls.get(rid) as string).pathname;
      if (path === '/hang') return new Promise(() => undefined);
      if (path === '/missing') return { status: 404, statusText: 'Not Found', url: '', headers: [], rid };
      return { status: 200, statusText: 'OK', url: '', headers: [], rid };
    })
    .handle('plugin:http|fetch_read_body', (args: Record<string, unknown>) => {
      // /big: a body that goes on past the size limit, 1 MiB a read.
      if (new URL(urls.get(args.rid as number) as string).pathname === '/big') return { data: btoa(' '.repeat(1024 * 1024)), done: false };
      return { data: b64('{"log": {"level": "warn"}, /* c */ "outbounds": []}'), done: true };
    })
    .handle('plugin:http|fetch_cancel', () => null);
  render(<TemplateEditor />);
  return page;
}

const field = () => document.querySelector('[data-template-path]') as HTMLInputElement;
const content = () => document.querySelector('[data-template-content]')?.textContent;

async function selectMode(mode: string) {
  fireEvent.change(document.querySelector('[data-template-mode]') as HTMLSelectElement, { target: { value: mode } });
  await waitFor(() => expect(field()?.value ?? 'local file').toBeTruthy());
}

describe('template editor', { timeout: 30_000 }, () => {
  it('refuses files that are not .json or .jsonc, in that letter case', async () => {
    const { host, store } = openEditor();
    await waitFor(() => expect(host.listenerCount('tavrix://drag-drop')).toBe(1));
    const before = { ...store.contents() };
    for (const path of ['/home/me/notes.txt', '/home/me/x.JSON']) {
      act(() => host.emit('tavrix://drag-drop', { paths: [path], position: { x: 1, y: 1 } }));
      await waitFor(() => expect(toasts()).toContain('error: Only JSON/JSONC files are supported'));
      for (const t of current_toasts()) dismiss_toast(t.id);
    }
    expect(host.callsOf('plugin:fs|read_text_file')).toEqual([]);
    expect(store.contents()).toEqual(before);
  });

  it('a dropped JSONC file is stored compact under the selected mode, with the path "local file" and the banner', async () => {
    const { host, store } = openEditor();
    await screen.findByDisplayValue(/mixed-rules\.jsonc$/);
    await selectMode('tun');
    await screen.findByDisplayValue(/tun-rules\.jsonc$/);
    act(() => host.emit('tavrix://drag-drop', { paths: ['/home/me/tun.jsonc', '/home/me/other.json'], position: { x: 1, y: 1 } }));
    await waitFor(() => expect(toasts()).toContain('success: File loaded and saved successfully'));
    expect(store.contents()[template_cache_key('tun')]).toBe('{"inbounds":[{"type":"tun","tag":"tun-in"}],"route":{"final":"proxy"}}');
    expect(store.contents()[template_path_key('tun')]).toBe('local file');
    expect(store.contents()[template_cache_key('mixed')]).toBeUndefined();
    expect(host.callsOf('plugin:fs|read_text_file')[0]?.args).toEqual({ path: '/home/me/tun.jsonc', options: { maxBytes: 5 * 1024 * 1024 } });
    await waitFor(() => expect(document.querySelector('[data-template-banner]')?.textContent).toContain('Local file will only be read once'));
    expect(field()).toBeNull();
    expect(content()).toBe(JSON.stringify({ inbounds: [{ type: 'tun', tag: 'tun-in' }], route: { final: 'proxy' } }, null, 2));
    expect(content()).not.toContain('//');
  });

  it('a damaged file changes nothing', async () => {
    const { host, store } = openEditor({ [template_cache_key('mixed')]: '{"a":1}' });
    await waitFor(() => expect(content()).toBe('{\n  "a": 1\n}'));
    const before = { ...store.contents() };
    act(() => host.emit('tavrix://drag-drop', { paths: ['/home/me/broken.json'], position: { x: 1, y: 1 } }));
    await waitFor(() => expect(toasts()).toContain('error: Invalid JSON/JSONC format'));
    expect(store.contents()).toEqual(before);
    expect(content()).toBe('{\n  "a": 1\n}');
  });

  it('refuses to sync an http:// address, which can still be saved', async () => {
    const { host, store } = openEditor();
    await screen.findByDisplayValue(/mixed-rules\.jsonc$/);
    expect(document.querySelector('[data-template-save]')).toBeNull();
    expect(document.querySelector('[data-template-restore]')).toBeNull();
    fireEvent.change(field(), { target: { value: 'http://example.test/t.jsonc' } });
    fireEvent.click(document.querySelector('[data-template-sync]') as HTMLElement);
    await waitFor(() => expect(toasts()).toEqual(['error: Only HTTPS URLs are supported']));
    expect(host.callsOf('plugin:http|fetch')).toEqual([]);
    fireEvent.click(document.querySelector('[data-template-save]') as HTMLElement);
    await waitFor(() => expect(toasts()).toContain('success: Template path saved successfully'));
    expect(store.contents()[template_path_key('mixed')]).toBe('http://example.test/t.jsonc');
    await waitFor(() => expect(document.querySelector('[data-template-save]')).toBeNull());
    // Restore goes back to the default address.
    fireEvent.click(document.querySelector('[data-template-restore]') as HTMLElement);
    await waitFor(() => expect(toasts()).toContain('success: Restored to default template path'));
    expect(String(store.contents()[template_path_key('mixed')])).toMatch(/\/conf\/1\.14\/zh-cn\/mixed-rules\.jsonc$/);
  });

  it("shows and acts on the selected mode's values only once they are read", async () => {
    const custom = 'https://templates.test/my-mixed.jsonc';
    const page = openEditor({ [template_path_key('mixed')]: custom });
    await screen.findByDisplayValue(custom);
    // The TUN path is read slowly: until it arrives, the mixed values must neither show nor act.
    let release = () => undefined as void;
    const held = new Promise<void>((r) => (release = r));
    page.host.handle('plugin:store|get', async ({ key }) => {
      if (key === template_path_key('tun')) await held;
      const all = page.store.contents();
      return [all[key as string] ?? null, key as string in all];
    });
    fireEvent.change(document.querySelector('[data-template-mode]') as HTMLSelectElement, { target: { value: 'tun' } });
    await waitFor(() => expect(page.host.callsOf('plugin:store|get').some((c) => c.args.key === template_path_key('tun'))).toBe(true));
    expect(screen.queryByDisplayValue(custom)).toBeNull();
    const restoreButton = document.querySelector<HTMLElement>('[data-template-restore]');
    if (restoreButton) fireEvent.click(restoreButton);
    await act(async () => release());
    await screen.findByDisplayValue(/tun-rules\.jsonc$/);
    expect(page.store.contents()[template_path_key('tun')]).toBeUndefined();
    expect(page.store.contents()[template_path_key('mixed')]).toBe(custom);
  });

  it('Restore counts the default as saved only once the store has it', async () => {
    const custom = 'https://templates.test/my-mixed.jsonc';
    const page = openEditor({ [template_path_key('mixed')]: custom });
    await screen.findByDisplayValue(custom);
    failStoreSet(page, template_path_key('mixed'));
    fireEvent.click(document.querySelector('[data-template-restore]') as HTMLElement);
    await waitFor(() => expect(toasts()).toEqual([`error: failed to write ${template_path_key('mixed')}`]));
    // The default stands in the field, unsaved: the save button offers to try again.
    expect(field().value).toMatch(/mixed-rules\.jsonc$/);
    expect(document.querySelector('[data-template-save]')).toBeTruthy();
    expect(page.store.contents()[template_path_key('mixed')]).toBe(custom);
  });

  it.each([
    { path: '/ok', toast: 'success: Template synced successfully' },
    { path: '/missing', toast: 'error: Failed to fetch: Not Found' },
    { path: '/big', toast: 'error: Template is larger than 5 MiB' },
  ])('a sync of $path', async ({ path, toast }) => {
    const { host, store } = openEditor();
    await screen.findByDisplayValue(/mixed-rules\.jsonc$/);
    fireEvent.change(field(), { target: { value: `https://templates.test${path}` } });
    fireEvent.click(document.querySelector('[data-template-sync]') as HTMLElement);
    await waitFor(() => expect(toasts()).toEqual([toast]));
    if (path === '/ok') {
      expect(store.contents()[template_cache_key('mixed')]).toBe('{"log":{"level":"warn"},"outbounds":[]}');
      // The address used is not saved until the save button is pressed.
      expect(store.contents()[template_path_key('mixed')]).toBeUndefined();
      expect(document.querySelector('[data-template-save]')).toBeTruthy();
    } else {
      expect(store.contents()[template_cache_key('mixed')]).toBeUndefined();
    }
    if (path === '/big') expect(host.callsOf('plugin:http|fetch_read_body')).toHaveLength(6);
  });

  it('a sync whose server does not answer is cancelled after 5 s', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { host } = openEditor();
    await screen.findByDisplayValue(/mixed-rules\.jsonc$/);
    fireEvent.change(field(), { target: { value: 'https://templates.test/hang' } });
    fireEvent.click(document.querySelector('[data-template-sync]') as HTMLElement);
    await waitFor(() => expect(toasts()).toEqual(['loading: Syncing template...']));
    expect((document.querySelector('[data-template-sync]') as HTMLButtonElement).disabled).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(4_900));
    expect(toasts()).toEqual(['loading: Syncing template...']);
    await act(() => vi.advanceTimersByTimeAsync(200));
    await waitFor(() => expect(toasts()).toEqual(['error: request cancelled']));
    expect(host.callsOf('plugin:http|fetch_cancel')).toHaveLength(1);
    expect((document.querySelector('[data-template-sync]') as HTMLButtonElement).disabled).toBe(false);
  });
});
