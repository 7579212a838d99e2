import { afterEach, expect, it, vi } from 'vitest';
import { follow_stream } from './use-control-streams';

afterEach(() => vi.useRealTimers());

it('reopens a stream after 2 s, doubling up to 10 s while it cannot open, and from 2 s again after one was open', async () => {
  vi.useFakeTimers();
  // Whether each attempt opens: four failures, one open stream that ends, then failures.
  const outcomes = [false, false, false, false, false, true, false, false];
  const at: number[] = [];
  const start = Date.now();
  const stop = new AbortController();
  const open = vi.fn(() => {
    at.push(Date.now() - start);
    const opened = outcomes.shift() ?? false;
    if (outcomes.length === 0) stop.abort();
    return Promise.resolve(opened);
  });
  const following = follow_stream(open, stop.signal);
  await vi.advanceTimersByTimeAsync(60_000);
  await following;
  const pauses = at.slice(1).map((t, i) => t - (at[i] as number));
  expect(pauses).toEqual([2_000, 4_000, 8_000, 10_000, 10_000, 2_000, 2_000]);
});

it('ends at once when the window goes, also during a pause', async () => {
  vi.useFakeTimers();
  const stop = new AbortController();
  const open = vi.fn(() => Promise.resolve(false));
  const following = follow_stream(open, stop.signal);
  await vi.advanceTimersByTimeAsync(1_000);
  stop.abort();
  await following;
  await vi.advanceTimersByTimeAsync(60_000);
  expect(open).toHaveBeenCalledTimes(1);
});
