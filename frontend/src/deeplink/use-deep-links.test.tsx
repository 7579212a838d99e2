import { act, cleanup, render, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ActiveScreen } from '../frame/app-context';
import { DeepLinkInbox, type PendingLinkHost } from './pending';
import { useDeepLinkInbox } from './use-deep-links';

afterEach(cleanup);

const VERIFIED = btoa('https://ok.test/s');

function hostOf(link: { data: string; apply: boolean } | null): PendingLinkHost {
  let waiting = link;
  return {
    take: async () => {
      const l = waiting;
      waiting = null;
      return l;
    },
    verify: async (url) => url.startsWith('https://ok.test/'),
  };
}

/** Renders a shell stand-in and records what every drawing saw. */
function shell(inbox: DeepLinkInbox) {
  const seen: { checked: boolean; screen: ActiveScreen; applyUrl: string; offerUrl: string }[] = [];
  function Shell() {
    const [screen, setActiveScreen] = useState<ActiveScreen>('settings');
    const [applyUrl, setDeepLinkApplyUrl] = useState('');
    const [offerUrl, setDeepLinkUrl] = useState('');
    const checked = useDeepLinkInbox({ setActiveScreen, setDeepLinkUrl, setDeepLinkApplyUrl, busy: applyUrl !== '' || offerUrl !== '' }, inbox);
    seen.push({ checked, screen, applyUrl, offerUrl });
    return null;
  }
  render(<Shell />);
  return seen;
}

describe('the shell taking decided links', () => {
  it.each([
    { name: 'a verified link', link: { data: VERIFIED, apply: true }, last: { screen: 'home', applyUrl: 'https://ok.test/s', offerUrl: '' } },
    { name: 'a link to offer', link: { data: VERIFIED, apply: false }, last: { screen: 'configuration', applyUrl: '', offerUrl: 'https://ok.test/s' } },
    { name: 'no link', link: null, last: { screen: 'settings', applyUrl: '', offerUrl: '' } },
  ])('$name from the first check: the check counts as done only with its outcome in place', async ({ link, last }) => {
    const inbox = new DeepLinkInbox(hostOf(link));
    // The first check may end before the shell is drawn, or after.
    const early = inbox.check(true);
    const seen = shell(inbox);
    await early;
    await waitFor(() => expect(seen[seen.length - 1]).toEqual({ checked: true, ...last }));
    const firstChecked = seen.find((s) => s.checked);
    expect(firstChecked).toEqual({ checked: true, ...last });
  });
});

describe('links that come close together', () => {
  it('reach the shell one at a time, each once the shell is done with the one before', async () => {
    const waiting = ['a', 'b', 'c'].map((n) => ({ data: btoa(`https://${n}.test/s`), apply: false }));
    const inbox = new DeepLinkInbox({ take: async () => waiting.shift() ?? null, verify: async () => false });
    const offered: string[] = [];
    let release: () => void = () => undefined;
    function Shell() {
      const [screen, setActiveScreen] = useState<ActiveScreen>('home');
      const [offerUrl, setDeepLinkUrl] = useState('');
      const [applyUrl, setDeepLinkApplyUrl] = useState('');
      useDeepLinkInbox({ setActiveScreen, setDeepLinkUrl, setDeepLinkApplyUrl, busy: offerUrl !== '' || applyUrl !== '' }, inbox);
      // The add dialog shows the offer until the user closes it.
      if (offerUrl !== '' && offered[offered.length - 1] !== offerUrl) offered.push(offerUrl);
      release = () => setDeepLinkUrl('');
      return <span data-screen={screen} />;
    }
    render(<Shell />);
    // All three are taken by one check, while Home is shown.
    await act(() => inbox.check(true));
    await waitFor(() => expect(offered).toEqual(['https://a.test/s']));
    act(() => release());
    await waitFor(() => expect(offered).toEqual(['https://a.test/s', 'https://b.test/s']));
    act(() => release());
    await waitFor(() => expect(offered).toEqual(['https://a.test/s', 'https://b.test/s', 'https://c.test/s']));
    expect(inbox.waiting).toBe(false);
  });
});
