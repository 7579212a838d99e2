import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DialogAnswer } from '../bridge';
import { CAPTIVE_PAUSE_MS, CaptiveWatch, vpn_view, wlan_view, type CaptiveDeps } from './network-indicators';

/** A watch over recorded stand-ins: `status` answers `r`, the dialog answers what the test says. */
function watchWith(r: { value: number }) {
  const log: string[] = [];
  let answer: (a: DialogAnswer) => void = () => undefined;
  const deps: CaptiveDeps = {
    status: vi.fn(async () => {
      log.push('status');
      return r.value;
    }),
    ask: vi.fn(
      () =>
        new Promise<DialogAnswer>((resolve) => {
          log.push('ask');
          answer = resolve;
        }),
    ),
    stopEngine: vi.fn(async () => void log.push('stop')),
    redirectUrl: vi.fn(async () => {
      log.push('redirect');
      return 'http://portal.test/login';
    }),
    openBrowser: vi.fn(async (url: string) => void log.push(`open ${url}`)),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
  };
  return { watch: new CaptiveWatch(deps), deps, log, answer: (a: DialogAnswer) => answer(a) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('captive watch', () => {
  it('prompts once; Cancel keeps the indicator red for 15 s, then the prompt returns', async () => {
    const t = watchWith({ value: 1 });
    expect(await t.watch.check()).toBe(false);
    expect(t.log).toEqual(['status', 'ask']);
    // While the dialog waits, and during the pause after it, no command is sent.
    expect(await t.watch.check()).toBe(false);
    t.answer('Cancel');
    await vi.advanceTimersByTimeAsync(0);
    expect(await t.watch.check()).toBe(false);
    await vi.advanceTimersByTimeAsync(CAPTIVE_PAUSE_MS - 1);
    expect(await t.watch.check()).toBe(false);
    expect(t.log).toEqual(['status', 'ask']);
    expect(t.deps.stopEngine).not.toHaveBeenCalled();

    await vi.advanceTimersByTimeAsync(1);
    expect(await t.watch.check()).toBe(false);
    expect(t.log).toEqual(['status', 'ask', 'status', 'ask']);
  });

  it('Ok stops the engine, then opens the redirect address; checking resumes 15 s after', async () => {
    const r = { value: 1 };
    const t = watchWith(r);
    await t.watch.check();
    t.answer('Ok');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.log).toEqual(['status', 'ask', 'stop', 'redirect', 'open http://portal.test/login']);
    r.value = 0;
    expect(await t.watch.check()).toBe(false);
    await vi.advanceTimersByTimeAsync(CAPTIVE_PAUSE_MS);
    expect(await t.watch.check()).toBe(true);
  });

  it('a failing browser is logged and checking still resumes after the pause', async () => {
    const t = watchWith({ value: 1 });
    vi.mocked(t.deps.openBrowser).mockRejectedValueOnce('Failed to open browser: no launcher');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await t.watch.check();
    t.answer('Ok');
    await vi.advanceTimersByTimeAsync(CAPTIVE_PAUSE_MS);
    expect(error).toHaveBeenCalledWith('Network check failed: Failed to open browser: no launcher');
    expect(t.watch.checking).toBe(true);
  });

  // The back end answers 0 only for 200: a 204, another status, a time-out all give 255.
  it.each([
    { r: 0, value: true },
    { r: 255, value: false },
  ])('result $r: value $value and no prompt', async ({ r, value }) => {
    const t = watchWith({ value: r });
    expect(await t.watch.check()).toBe(value);
    expect(t.deps.ask).not.toHaveBeenCalled();
  });

  it('a failing check is logged and reads as false', async () => {
    const t = watchWith({ value: 0 });
    vi.mocked(t.deps.status).mockRejectedValueOnce('bridge gone');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(await t.watch.check()).toBe(false);
    expect(error).toHaveBeenCalledWith('Network check failed: bridge gone');
  });
});

describe('indicator appearance', () => {
  it.each([
    { name: 'WLAN, no value yet', view: () => wlan_view(undefined), want: { tone: 'faint', title: 'Loading...' } },
    { name: 'WLAN open', view: () => wlan_view(true), want: { tone: 'normal', title: 'Network: OK' } },
    { name: 'WLAN not open', view: () => wlan_view(false), want: { tone: 'error', title: 'Network:Error' } },
    { name: 'VPN, engine not running, ping true', view: () => vpn_view(false, true), want: { tone: 'faint' } },
    { name: 'VPN running, no answer yet', view: () => vpn_view(true, undefined), want: { tone: 'faint', title: 'Loading...' } },
    { name: 'VPN running, ping false', view: () => vpn_view(true, false), want: { tone: 'faint', title: 'Loading...' } },
    { name: 'VPN running, ping true', view: () => vpn_view(true, true), want: { tone: 'normal', title: 'VPN: OK' } },
  ])('$name', ({ view, want }) => {
    expect(view()).toEqual(want);
  });
});
