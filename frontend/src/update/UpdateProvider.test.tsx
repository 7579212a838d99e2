import { StrictMode } from 'react';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { UpdateRow } from '../screens/settings/UpdateRow';
import { KEYS, type UpdateInfo, type UpdaterDeps } from './update-policy';
import UpdaterButton from './UpdaterButton';
import { UpdateProvider } from './UpdateProvider';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const INFO: UpdateInfo = { rid: 3, currentVersion: '1.4.43', version: '1.5.0', date: '', body: '', rawJson: {} };

function deps(over: Partial<UpdaterDeps>): UpdaterDeps {
  const store = new Map<string, unknown>([[KEYS.lastCheck, Date.now()]]);
  return {
    check: async () => null,
    download: async () => 8,
    install: async () => undefined,
    close: async () => undefined,
    restart: async () => undefined,
    stopEngine: async () => undefined,
    readSetting: async (k) => store.get(k),
    writeSetting: async (k, v) => void store.set(k, v),
    deleteSetting: async (k) => void store.delete(k),
    confirm: async () => false,
    message: vi.fn(async () => undefined),
    userAgent: async () => 'ua',
    translate: (k) => k,
    now: () => Date.now(),
    ...over,
  };
}

// Rendering with the real row and button takes seconds on a loaded machine.
describe('update row and updater button', { timeout: 20_000 }, () => {
  it('a tap with nothing offered says so; a found build turns the row to ready and shows the button', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    let offer: UpdateInfo | null = null;
    const d = deps({ check: async () => offer });
    render(
      <UpdateProvider deps={d}>
        <UpdateRow />
        <UpdaterButton />
      </UpdateProvider>,
    );
    const row = () => document.querySelector('[data-settings-row="update"]') as HTMLElement;
    await act(async () => fireEvent.click(row()));
    await waitFor(() => expect(d.message).toHaveBeenCalledWith('No update available', 'Update', 'info'));
    expect(screen.queryByRole('button', { name: /install/i })).toBeNull();

    offer = INFO;
    await act(async () => fireEvent.click(row()));
    await waitFor(() => expect(row().textContent).toContain('v1.5.0'));
    expect(row().textContent).toContain('Install New Update');
    expect(screen.getByRole('button', { name: 'Install New Update' })).toBeTruthy();
  });

  it('a tap whose check fails shows the failure, not "No update available"', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const d = deps({
      check: async () => {
        throw new Error('updates are not configured: this build has no release key');
      },
    });
    render(
      <UpdateProvider deps={d}>
        <UpdateRow />
      </UpdateProvider>,
    );
    const row = () => document.querySelector('[data-settings-row="update"]') as HTMLElement;
    await act(async () => fireEvent.click(row()));
    await waitFor(() =>
      expect(d.message).toHaveBeenCalledWith('Update check failed: updates are not configured: this build has no release key', 'Update', 'error'),
    );
    expect(d.message).not.toHaveBeenCalledWith('No update available', 'Update', 'info');
  });

  it('the check loop also runs under StrictMode', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    const check = vi.fn(async () => null);
    const store = new Map<string, unknown>();
    const d = deps({ check, readSetting: async (k) => store.get(k), writeSetting: async (k, v) => void store.set(k, v) });
    render(
      <StrictMode>
        <UpdateProvider deps={d}>
          <UpdateRow />
        </UpdateProvider>
      </StrictMode>,
    );
    await waitFor(() => expect(check).toHaveBeenCalledTimes(1));
    expect(store.get(KEYS.lastCheck)).toEqual(expect.any(Number));
  });

  it('the updater button takes no tap while an install runs', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    let answer!: (ok: boolean) => void;
    const confirm = vi.fn(() => new Promise<boolean>((r) => (answer = r)));
    const d = deps({ check: async () => INFO, confirm });
    render(
      <UpdateProvider deps={d}>
        <UpdateRow />
        <UpdaterButton />
      </UpdateProvider>,
    );
    await act(async () => fireEvent.click(document.querySelector('[data-settings-row="update"]') as HTMLElement));
    const button = await screen.findByRole('button', { name: 'Install New Update' });
    await act(async () => fireEvent.click(button));
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(true));
    await act(async () => fireEvent.click(button));
    expect(confirm).toHaveBeenCalledTimes(1);
    await act(async () => answer(false));
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
  });
});
