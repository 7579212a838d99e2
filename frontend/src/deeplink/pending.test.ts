import { describe, expect, it, vi } from 'vitest';
import type { PendingDeepLink } from '../bridge';
import { decode_link_data, subscription_url_of } from './decode';
import { fakePage } from '../test-support/page';
import { DeepLinkInbox, DEFAULT_PENDING_LINK_HOST, take_pending_link, type PendingLinkHost } from './pending';

const SUB = 'https://sub.example.test/api/v1/client?token=a1b2';
/** Base64 of SUB as a link producer would write it. */
const SUB_B64 = btoa(SUB);

/** A host whose pending link is `link` (taken once) and whose verification answers `verified`. */
function linkHost(link: unknown, verified: boolean | Error = true) {
  let waiting = link;
  const verify = vi.fn(async (url: string) => {
    void url;
    if (verified instanceof Error) throw verified;
    return verified;
  });
  const host: PendingLinkHost = {
    take: async () => {
      const l = waiting;
      waiting = null;
      return l as PendingDeepLink | null;
    },
    verify,
  };
  return { host, verify };
}

describe('the data of a deep link', () => {
  it.each([
    { name: 'padded', data: btoa('https://a.test/x'), url: 'https://a.test/x' },
    { name: 'without its closing "="', data: btoa('https://a.test/x').replace(/=+$/, ''), url: 'https://a.test/x' },
    { name: 'broken over lines', data: btoa('https://a.test/xyz').replace(/(.{8})/g, '$1\r\n'), url: 'https://a.test/xyz' },
    // "?>>" encodes with a "+"; the back end's form reading turns an unescaped "+" into a blank.
    { name: 'with "+" read as a blank', data: btoa('https://a.test/?>>?').replace('+', ' '), url: 'https://a.test/?>>?' },
    { name: 'a plain http address', data: btoa('http://10.0.0.1:8080/s'), url: 'http://10.0.0.1:8080/s' },
  ])('decodes $name', ({ data, url }) => {
    expect(subscription_url_of(data)).toBe(url);
  });

  const utf8_base64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

  it.each([
    { name: 'UTF-8 text as its characters', data: utf8_base64('https://a.test/订阅?name=é'), text: 'https://a.test/订阅?name=é' },
    { name: 'two bytes of UTF-8 as one character', data: 'w6k=', text: '\u00e9' },
    // Bytes that are not UTF-8 keep one character per byte.
    { name: 'a Latin-1 byte as that character', data: btoa('https://a.test/\u00e9'), text: 'https://a.test/\u00e9' },
  ])('decodes $name', ({ data, text }) => {
    expect(decode_link_data(data)).toBe(text);
  });

  it.each([
    { name: 'the URL-safe alphabet', data: btoa('https://a.test/?>>?').replace('+', '-') },
    { name: 'a stray character', data: `${SUB_B64.slice(0, 8)}*${SUB_B64.slice(8)}` },
    { name: 'a truncated group', data: 'aHR0cHM6L' },
    { name: 'padding that does not close a group', data: 'aHR0cA=' },
    { name: 'padding in the middle', data: `aHR0=cHM6` },
    { name: 'the empty text', data: '' },
    { name: 'text that is not a URL', data: btoa('not a subscription') },
    { name: 'a file address', data: btoa('file:///C:/Users/me/sub.json') },
    { name: 'a script address', data: btoa('javascript:alert(1)') },
    { name: 'an address without a host', data: btoa('https:') },
  ])('refuses $name', ({ data }) => {
    expect(() => subscription_url_of(data)).toThrow(expect.objectContaining({ name: 'DeepLinkDataError' }));
  });
});

describe('taking the pending link', () => {
  it.each([
    { name: 'a verified link with apply', link: { data: SUB_B64, apply: true }, verified: true, action: { kind: 'apply', url: SUB }, verifies: 1 },
    { name: 'an unverified link with apply', link: { data: SUB_B64, apply: true }, verified: false, action: { kind: 'offer', url: SUB }, verifies: 1 },
    { name: 'a link without apply', link: { data: SUB_B64, apply: false }, verified: true, action: { kind: 'offer', url: SUB }, verifies: 0 },
    { name: 'a link whose apply is not exactly true', link: { data: SUB_B64, apply: '1' }, verified: true, action: { kind: 'offer', url: SUB }, verifies: 0 },
    { name: 'no link', link: null, verified: true, action: undefined, verifies: 0 },
  ])('$name', async ({ link, verified, action, verifies }) => {
    const { host, verify } = linkHost(link, verified);
    expect(await take_pending_link(host)).toEqual(action);
    expect(verify).toHaveBeenCalledTimes(verifies);
    if (verifies) expect(verify).toHaveBeenCalledWith(SUB);
  });

  it('a failing verification downgrades the link to an offer, with a warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { host } = linkHost({ data: SUB_B64, apply: true }, new Error('whitelist unavailable'));
    expect(await take_pending_link(host)).toEqual({ kind: 'offer', url: SUB });
    expect(warn).toHaveBeenCalledWith('verify_deep_link_url failed, treating as unverified:', expect.anything());
  });

  it('junk is consumed with a console error and never verified', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { host, verify } = linkHost({ data: 'aHR0cHM6Ly9h-_', apply: true });
    expect(await take_pending_link(host)).toBeUndefined();
    expect(error).toHaveBeenCalledWith('Failed to decode pending deep link:', expect.objectContaining({ name: 'DeepLinkDataError' }));
    expect(verify).not.toHaveBeenCalled();
    expect(await host.take()).toBeNull();
  });
});

describe('the inbox of decided links', () => {
  it('the first check counts as done whatever its outcome', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const inbox = new DeepLinkInbox({ take: () => Promise.reject(new Error('bridge gone')), verify: async () => true });
    await inbox.check(true);
    expect(inbox.first_check_done).toBe(true);
    expect(inbox.take_actions()).toEqual([]);
    expect(error).toHaveBeenCalledWith('Failed to process pending deep link:', expect.any(Error));
  });

  it('a second link that arrives while the first is being verified is decided after it', async () => {
    const links: PendingDeepLink[] = [
      { data: btoa('https://first.test/s'), apply: true },
      { data: btoa('https://second.test/s'), apply: true },
    ];
    let releaseFirst: (v: boolean) => void = () => undefined;
    const host: PendingLinkHost = {
      take: async () => links.shift() ?? null,
      verify: (url) => (url.includes('first') ? new Promise<boolean>((r) => (releaseFirst = r)) : Promise.resolve(false)),
    };
    const inbox = new DeepLinkInbox(host);
    const seen: number[] = [];
    inbox.subscribe(() => seen.push(inbox.snapshot()));
    const first = inbox.check(true);
    const second = inbox.check();
    await vi.waitFor(() => expect(links).toHaveLength(1));
    // The second check has not taken its link while the first is still deciding.
    releaseFirst(true);
    await Promise.all([first, second]);
    expect(inbox.take_actions()).toEqual([
      { kind: 'apply', url: 'https://first.test/s' },
      { kind: 'offer', url: 'https://second.test/s' },
    ]);
    expect(inbox.take_actions()).toEqual([]);
    expect(seen).toEqual([1, 2]);
  });

  it('one check takes every link that waits, in order, so links whose announcements it missed are not left behind', async () => {
    // Three links stored before the page listened: their announcements went to nobody.
    const waiting: PendingDeepLink[] = ['a', 'b', 'c'].map((n) => ({ data: btoa(`https://${n}.test/s`), apply: false }));
    const take = vi.fn(async () => waiting.shift() ?? null);
    const inbox = new DeepLinkInbox({ take, verify: async () => true });
    await inbox.check(true);
    expect(inbox.take_next()).toEqual({ kind: 'offer', url: 'https://a.test/s' });
    expect(inbox.take_next()).toEqual({ kind: 'offer', url: 'https://b.test/s' });
    expect(inbox.take_next()).toEqual({ kind: 'offer', url: 'https://c.test/s' });
    expect(inbox.take_next()).toBeUndefined();
    expect(take).toHaveBeenCalledTimes(4);
  });

  it('checks at start, on each announcement and on each focus of the window the shell reports', async () => {
    const { host } = fakePage();
    const links: (PendingDeepLink | null)[] = [null, { data: btoa('https://new.test/s'), apply: false }, null];
    host.handle('get_pending_deep_link', () => links.shift() ?? null);
    const inbox = new DeepLinkInbox(DEFAULT_PENDING_LINK_HOST);
    await inbox.start();
    await vi.waitFor(() => expect(inbox.first_check_done).toBe(true));
    host.emit('deep_link_pending', null);
    // The announced link, then the answer null that ends the check.
    await vi.waitFor(() => expect(host.callsOf('get_pending_deep_link')).toHaveLength(3));
    await inbox.check();
    expect(inbox.take_actions()).toEqual([{ kind: 'offer', url: 'https://new.test/s' }]);

    // Focus with nothing waiting: one call answering null, nothing else.
    const before = host.calls.length;
    host.emit('tavrix://focus', null);
    await vi.waitFor(() => expect(host.callsOf('get_pending_deep_link')).toHaveLength(5));
    await inbox.check();
    expect(host.calls.slice(before).map((c) => c.cmd)).toEqual(['get_pending_deep_link', 'get_pending_deep_link']);
    expect(inbox.take_actions()).toEqual([]);
  });
});
