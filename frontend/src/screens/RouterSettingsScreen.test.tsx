import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { current_toasts, dismiss_toast } from '../frame/toast';
import { fakePage } from '../test-support/page';
import RouterSettingsScreen from './RouterSettingsScreen';

afterEach(() => {
  cleanup();
  for (const t of current_toasts()) dismiss_toast(t.id);
});

const rowTexts = () => [...document.querySelectorAll('[data-rule-row]')].map((r) => r.getAttribute('data-rule-row'));

function openScreen(settings: Record<string, unknown>) {
  const page = fakePage(settings);
  render(<RouterSettingsScreen />);
  return page;
}

// Rendering in jsdom is slow on a busy machine; the limit only stops a hung test.
describe('rules screen', { timeout: 30_000 }, () => {
  it('lists the stored rules in display order, filters past 12 rules and counts them all', async () => {
    const twelve = Array.from({ length: 11 }, (_, i) => `host${String(i).padStart(2, '0')}.example`);
    openScreen({
      custom_ruleset_direct: JSON.stringify({ domain: ['zeta.com', 'Alpha.com'], domain_suffix: [], ip_cidr: [] }),
      custom_ruleset_proxy: JSON.stringify({ domain: [], domain_suffix: twelve, ip_cidr: [] }),
    });
    await waitFor(() => expect(rowTexts()).toHaveLength(13));
    expect(rowTexts().slice(0, 3)).toEqual(['direct domain Alpha.com', 'direct domain zeta.com', 'proxy domain_suffix host00.example']);
    expect(document.querySelector('[data-rules-count]')?.textContent).toBe('RULES · 13');

    fireEvent.change(screen.getByPlaceholderText('Filter keyword...'), { target: { value: 'ZETA' } });
    expect(rowTexts()).toEqual(['direct domain zeta.com']);
    expect(document.querySelector('[data-rules-count]')?.textContent).toBe('RULES · 13');
    fireEvent.change(screen.getByPlaceholderText('Filter keyword...'), { target: { value: 'nothing' } });
    expect(screen.getByText('No matching rules')).toBeTruthy();

    // Deleting one rule takes the list to 12: the filter field goes.
    fireEvent.change(screen.getByPlaceholderText('Filter keyword...'), { target: { value: '' } });
    fireEvent.click(document.querySelector('[data-rule-row="direct domain zeta.com"] [aria-label="Delete"]')!);
    await waitFor(() => expect(current_toasts().map((t) => t.text)).toContain('Deleted successfully'));
    expect(screen.queryByPlaceholderText('Filter keyword...')).toBeNull();
  });

  it('adds several entries from the sheet, keeps it open with an empty field, and stores them', async () => {
    const { store } = openScreen({});
    await waitFor(() => expect(document.querySelector('[data-add-rule]')).toBeTruthy());
    fireEvent.click(document.querySelector('[data-add-rule]')!);
    fireEvent.click(screen.getByRole('radio', { name: 'Suffix' }));
    const field = screen.getByPlaceholderText('.example.com');
    expect(document.querySelector('[data-preview]')?.textContent).toBe('Direct: domains ending in .example.com');
    fireEvent.change(field, { target: { value: 'a.com, b.com' } });
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Enter' });
    });
    await waitFor(() => expect(current_toasts().map((t) => t.text)).toContain('Added 2 · 0 duplicate(s) skipped'));
    expect((screen.getByPlaceholderText('.example.com') as HTMLInputElement).value).toBe('');
    expect(store.savedContents()?.custom_ruleset_direct).toBe('{"domain":[],"domain_suffix":["a.com","b.com"],"ip_cidr":[]}');
    expect(rowTexts()).toEqual(['direct domain_suffix a.com', 'direct domain_suffix b.com']);
  });

  it('an IP range keeps its kind in the edit sheet; moving it to another action saves both', async () => {
    const { store } = openScreen({ custom_ruleset_reject: '{"domain":[],"domain_suffix":[],"ip_cidr":["10.0.0.0/8"]}' });
    await waitFor(() => expect(rowTexts()).toEqual(['reject ip_cidr 10.0.0.0/8']));
    fireEvent.click(document.querySelector('[data-rule-row] [aria-label="Edit"]')!);
    expect(screen.getByRole('dialog', { name: 'Edit Rule' })).toBeTruthy();
    expect(screen.queryByRole('radio', { name: 'Domain' })).toBeNull();
    fireEvent.click(screen.getByRole('radio', { name: 'Proxy' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(store.savedContents()).toMatchObject({
      custom_ruleset_reject: '{"domain":[],"domain_suffix":[],"ip_cidr":[]}',
      custom_ruleset_proxy: '{"domain":[],"domain_suffix":[],"ip_cidr":["10.0.0.0/8"]}',
    });
  });
});
