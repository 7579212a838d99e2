import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakePage } from '../test-support/page';
import { auto_connect_once, type AutoConnectInputs } from './auto-connect';
import { reset_auto_connect_for_tests } from '../test-support/page-reset';

beforeEach(() => reset_auto_connect_for_tests());

const ready = (startService: AutoConnectInputs['startService'], over: Partial<AutoConnectInputs> = {}): AutoConnectInputs => ({
  subscriptionCount: 1,
  deepLinkChecked: true,
  engineIdle: true,
  deepLinkApplyPending: false,
  startService,
  ...over,
});

describe('auto-connect', () => {
  it.each([
    { name: 'all conditions hold', stored: true, over: {}, connects: true },
    { name: 'setting off', stored: false, over: {}, connects: false },
    { name: 'no subscription', stored: true, over: { subscriptionCount: 0 }, connects: false },
    { name: 'engine not idle', stored: true, over: { engineIdle: false }, connects: false },
    { name: 'deep link waiting to be applied', stored: true, over: { deepLinkApplyPending: true }, connects: false },
  ])('$name', async ({ stored, over, connects }) => {
    fakePage({ auto_connect_key: stored });
    const start = vi.fn(() => Promise.resolve());
    expect(await auto_connect_once(ready(start, over))).toBe(connects);
    expect(start).toHaveBeenCalledTimes(connects ? 1 : 0);
    if (connects) expect(start).toHaveBeenCalledWith(false);
  });

  it('waits for the list and the deep-link check, then decides once per page', async () => {
    fakePage({ auto_connect_key: false });
    const start = vi.fn(() => Promise.resolve());
    expect(await auto_connect_once(ready(start, { subscriptionCount: undefined }))).toBe(false);
    expect(await auto_connect_once(ready(start, { deepLinkChecked: false }))).toBe(false);
    expect(await auto_connect_once(ready(start))).toBe(false);
    // Turning the setting on later in the same page does not connect.
    fakePage({ auto_connect_key: true });
    expect(await auto_connect_once(ready(start))).toBe(false);
    expect(start).not.toHaveBeenCalled();
  });

  it('a failed connect is only logged', async () => {
    fakePage({ auto_connect_key: true });
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(await auto_connect_once(ready(() => Promise.reject(new Error('prestart failed'))))).toBe(false);
    expect(err).toHaveBeenCalledWith('自动连接失败:', expect.any(Error));
  });
});
