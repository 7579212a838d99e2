import { describe, expect, it, vi } from 'vitest';
import { LOCAL_FILE_EXPIRE_MS } from '../../data/import';
import type { SubscriptionRecord } from '../../data/subscriptions';
import { fakePage } from '../../test-support/page';
import { delay_gate } from './delay-gate';
import { initialize_rule_mode, useRuleMode } from './rule-mode';
import { act, renderHook, waitFor } from '@testing-library/react';
import { current_toasts } from '../../frame/toast';
import { expiry_label, settle_current } from './SubscriptionPicker';

describe('rule mode at start', () => {
  it.each([
    { name: 'unset: "rules" is stored', settings: {}, shown: 'rules', stored: 'rules' },
    { name: 'a stored mode is shown as it is', settings: { rule_mode_key: 'global' }, shown: 'global', stored: 'global' },
    { name: 'an unknown stored value is kept', settings: { rule_mode_key: 'direct' }, shown: 'direct', stored: 'direct' },
  ])('$name', async ({ settings, shown, stored }) => {
    const page = fakePage(settings);
    expect(await initialize_rule_mode()).toBe(shown);
    expect(page.store.contents().rule_mode_key).toBe(stored);
  });

  it('a failed read is logged and "rules" is used', async () => {
    const page = fakePage();
    page.host.handle('plugin:store|get', () => {
      throw 'store unreadable';
    });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(await initialize_rule_mode()).toBe('rules');
    expect(logged).toHaveBeenCalledWith('获取规则模式发生错误:', 'store unreadable');
    expect(page.store.savedContents()?.rule_mode_key).toBe('rules');
  });

  it('a mode the store cannot save goes back on the switch, with the reason in a toast, and reconnects nothing', async () => {
    const page = fakePage({ rule_mode_key: 'rules' });
    const afterChange = vi.fn();
    const { result } = renderHook(() => useRuleMode(afterChange));
    await waitFor(() => expect(page.host.callsOf('plugin:store|get')).toHaveLength(1));

    page.store.failSave = 'Read-only file system (os error 30)';
    let outcome: Promise<void> = Promise.resolve();
    act(() => {
      outcome = result.current.changeMode('global');
    });
    expect(result.current.selectedMode).toBe('global');
    await act(async () => {
      await expect(outcome).rejects.toBe('Read-only file system (os error 30)');
    });
    expect(result.current.selectedMode).toBe('rules');
    expect(afterChange).not.toHaveBeenCalled();
    expect(current_toasts()).toContainEqual(expect.objectContaining({ kind: 'error', text: 'Could not save the setting: Read-only file system (os error 30)' }));
    expect(page.store.contents().rule_mode_key).toBe('rules');

    page.store.failSave = undefined;
    await act(() => result.current.changeMode('global'));
    expect(result.current.selectedMode).toBe('global');
    expect(afterChange).toHaveBeenCalledTimes(1);
    expect(page.store.savedContents()?.rule_mode_key).toBe('global');
  });
});

describe('current subscription', () => {
  const row = (identifier: string): SubscriptionRecord => ({
    id: 1,
    identifier,
    name: identifier,
    used_traffic: null,
    total_traffic: null,
    subscription_url: null,
    official_website: null,
    expire_time: null,
    last_update_time: null,
  });

  it.each([
    { name: 'a stored choice that exists stays', stored: 'b', current: 'b', after: 'b' },
    { name: 'a stored choice that is gone becomes the first row', stored: 'gone', current: 'a', after: 'a' },
    { name: 'no stored choice becomes the first row', stored: undefined, current: 'a', after: 'a' },
  ])('$name', async ({ stored, current, after }) => {
    const page = fakePage(stored ? { selected_subscription_identifier: stored } : {});
    expect(await settle_current([row('a'), row('b')])).toBe(current);
    expect(page.store.contents().selected_subscription_identifier).toBe(after);
    expect(page.host.callsOf('stop')).toEqual([]);
  });

  it('labels expiry by date, a local file as never expiring, and no expiry given by nothing', () => {
    expect(expiry_label(new Date(2027, 0, 5, 23, 59).getTime())).toBe('Expired at 2027/1/5');
    expect(expiry_label(LOCAL_FILE_EXPIRE_MS)).toBe('Local file, no expire');
    // An answer without a usage header stores 1000 ms; 0 is "no expiry".
    expect([expiry_label(1000), expiry_label(0), expiry_label(null)]).toEqual(['', '', '']);
  });
});

describe('delay gate', () => {
  it.each([
    { name: 'opens after the first success', answers: [false, false, true], open: true, waits: [1000, 1000, 500] },
    { name: 'a failing check counts as a miss', answers: ['throw', true], open: true, waits: [1000, 500] },
    { name: 'stays shut after ten misses', answers: Array<boolean>(10).fill(false), open: false, waits: Array<number>(9).fill(1000) },
  ])('$name', async ({ answers, open, waits }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const queue = [...answers];
    const slept: number[] = [];
    const ping = vi.fn(async () => {
      const a = queue.shift();
      if (a === 'throw') throw new Error('no route');
      return a === true;
    });
    expect(await delay_gate({ ping, sleep: async (ms) => void slept.push(ms) })).toBe(open);
    expect(ping).toHaveBeenCalledTimes(answers.length);
    expect(slept).toEqual(waits);
  });
});

