import { cleanup, render } from '@testing-library/react';
import { mutate, SWRConfig } from 'swr';
import { afterEach, expect, it, vi } from 'vitest';
import { fakePage } from '../../test-support/page';
import { NetworkIndicators } from './NetworkIndicators';

afterEach(async () => {
  cleanup();
  await mutate(() => true, undefined, { revalidate: false });
});

// The connectivity check goes through the engine's own inbound: with the engine down there is
// nothing to ask, and the VPN indicator is faint without a tooltip whatever it would answer.
it.each([
  { name: 'engine idle', running: false, engineUp: false, pings: false, tone: 'faint', title: null },
  { name: 'engine starting', running: false, engineUp: true, pings: true, tone: 'faint', title: null },
  { name: 'engine running', running: true, engineUp: true, pings: true, tone: 'normal', title: 'VPN: OK' },
])('$name', async ({ running, engineUp, pings, tone, title }) => {
  const { host } = fakePage();
  host.handle('check_captive_portal_status', () => 0).handle('ping_google', () => true);
  const { container } = render(
    <SWRConfig value={{ dedupingInterval: 0, provider: () => new Map() }}>
      <NetworkIndicators running={running} engineUp={engineUp} />
    </SWRConfig>,
  );
  const wlan = () => container.querySelector('[data-net-indicator="wlan"]');
  await vi.waitFor(() => expect(wlan()?.getAttribute('data-tone')).toBe('normal'));
  expect(wlan()?.getAttribute('title')).toBe('Network: OK');
  if (pings) await vi.waitFor(() => expect(host.callsOf('ping_google').length).toBeGreaterThan(0));
  else expect(host.callsOf('ping_google')).toEqual([]);
  const vpn = container.querySelector('[data-net-indicator="vpn"]');
  await vi.waitFor(() => expect(vpn?.getAttribute('data-tone')).toBe(tone));
  expect(vpn?.getAttribute('title')).toBe(title);
});

// The first answer of the WLAN check is drawn at once (a fade there would be the last change of
// the start-up picture); once it is on screen, later changes fade.
it('draws the first WLAN answer without a fade', async () => {
  const { host } = fakePage();
  let answer: () => void = () => undefined;
  host.handle('check_captive_portal_status', () => new Promise<number>((resolve) => (answer = () => resolve(1))));
  host.handle('plugin:dialog|message', () => new Promise(() => undefined));
  const { container } = render(
    <SWRConfig value={{ dedupingInterval: 0, provider: () => new Map() }}>
      <NetworkIndicators running={false} engineUp={false} />
    </SWRConfig>,
  );
  const wlan = () => container.querySelector('[data-net-indicator="wlan"]');
  expect(wlan()?.classList.contains('tavrix-net-indicator--fades')).toBe(false);
  await vi.waitFor(() => expect(host.callsOf('check_captive_portal_status').length).toBe(1));
  answer();
  await vi.waitFor(() => expect(wlan()?.getAttribute('data-tone')).toBe('error'));
  await vi.waitFor(() => expect(wlan()?.classList.contains('tavrix-net-indicator--fades')).toBe(true));
  expect(container.querySelector('[data-net-indicator="vpn"]')?.classList.contains('tavrix-net-indicator--fades')).toBe(true);
});
