import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { mutate, SWRConfig } from 'swr';
import { afterEach, expect, it, vi } from 'vitest';
import { SUBSCRIPTION_LIST_KEY, type SubscriptionRecord } from '../../data/subscriptions';
import { AppContext, DEFAULT_APP_CONTEXT } from '../../frame/app-context';
import { fakePage } from '../../test-support/page';
import HomeScreen from './HomeScreen';
import { reset_auto_connect_for_tests, reset_subscription_db_for_tests } from '../../test-support/page-reset';

afterEach(async () => {
  cleanup();
  await mutate(() => true, undefined, { revalidate: false });
});

it('a press before the subscription list has loaded asks for a subscription and connects nothing', async () => {
  const page = fakePage();
  reset_subscription_db_for_tests();
  // The database never answers: the list stays unknown.
  page.host.handle('plugin:sql|load', () => new Promise(() => undefined));
  page.host.handle('plugin:dialog|message', () => null);
  const setActiveScreen = vi.fn();
  render(
    <SWRConfig value={{ dedupingInterval: 0 }}>
      <AppContext.Provider value={{ ...DEFAULT_APP_CONTEXT, setActiveScreen }}>
        <HomeScreen />
      </AppContext.Provider>
    </SWRConfig>,
  );
  fireEvent.click(screen.getByRole('button', { name: 'Toggle connection' }));
  await vi.waitFor(() => expect(page.host.callsOf('plugin:dialog|message')).toHaveLength(1));
  expect(setActiveScreen).toHaveBeenCalledWith('configuration');
  expect(page.host.callsOf('plugin:dialog|message')[0]?.args).toEqual({ message: 'Please add config first', title: 'Tips', kind: 'error' });
  expect(page.host.callsOf('prestart_check')).toEqual([]);
  expect(screen.getByText('Loading...')).toBeTruthy();
});

const ROW: SubscriptionRecord = {
  id: 1,
  identifier: 'old',
  name: 'Old',
  used_traffic: null,
  total_traffic: null,
  subscription_url: 'https://old.test/s',
  official_website: null,
  expire_time: null,
  last_update_time: null,
};

// Auto-connect must not start the old selection while an apply runs, even after the apply has
// taken its URL out of the context.
it.each([
  { name: 'apply modal up', applyActive: true, connects: false },
  { name: 'no apply', applyActive: false, connects: true },
])('auto-connect at launch: $name', async ({ applyActive, connects }) => {
  reset_auto_connect_for_tests();
  const page = fakePage({ auto_connect_key: true, selected_subscription_identifier: 'old' });
  page.host
    .handle('plugin:sql|load', () => new Promise(() => undefined))
    .handle('prestart_check', () => new Promise(() => undefined));
  render(
    <SWRConfig value={{ dedupingInterval: 0, fallback: { [SUBSCRIPTION_LIST_KEY]: [ROW] }, revalidateOnMount: false }}>
      <AppContext.Provider value={{ ...DEFAULT_APP_CONTEXT, pendingDeepLinkChecked: true, deepLinkApplyActive: applyActive }}>
        <HomeScreen />
      </AppContext.Provider>
    </SWRConfig>,
  );
  await vi.waitFor(() => expect(page.host.callsOf('plugin:store|get').some((c) => c.args.key === 'auto_connect_key')).toBe(true));
  await new Promise((r) => setTimeout(r, 50));
  expect(page.host.callsOf('prestart_check')).toHaveLength(connects ? 1 : 0);
});
