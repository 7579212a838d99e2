import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { mutate, SWRConfig } from 'swr';
import { afterEach, expect, it, vi } from 'vitest';
import { reset_subscription_db_for_tests } from '../../data/db';
import { AppContext, DEFAULT_APP_CONTEXT } from '../../frame/app-context';
import { fakePage } from '../../test-support/page';
import HomeScreen from './HomeScreen';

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
