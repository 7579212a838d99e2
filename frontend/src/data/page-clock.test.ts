import { describe, expect, it } from 'vitest';
import { manualTime } from '../test-support/manual-time';
import { createClock } from './page-clock';

describe('page clock', () => {
  it.each([
    // [what, periods with the time each is added, ms run, timer tasks, runs of each]
    ['one period', [[500, 0]], 5_000, 10, [10]],
    ['periods that share the half-second ticks', [[500, 0], [1000, 0], [5000, 0]], 10_000, 20, [20, 10, 2]],
    ['polls added later fall on the ticks already there', [[500, 0], [1000, 300], [1000, 1_700]], 5_000, 10, [10, 5, 3]],
    ['two one-second polls alone wake once a second', [[1000, 0], [1000, 400]], 5_000, 5, [5, 5]],
  ] as const)('%s', (_what, periods, runFor, tasks, runs) => {
    const time = manualTime();
    const clock = createClock(time.deps);
    const counts = periods.map(() => 0);
    let added = 0;
    for (const [i, [period, at]] of periods.entries()) {
      time.advance(at - added);
      added = at;
      clock.every(period, () => (counts[i] = (counts[i] ?? 0) + 1));
    }
    time.advance(runFor - added);
    expect(time.fired).toBe(tasks);
    expect(counts).toEqual(runs);
  });

  it('stops its timer when nothing is left on it', () => {
    const time = manualTime();
    const clock = createClock(time.deps);
    const stops = [clock.every(500, () => undefined), clock.every(5000, () => undefined)];
    time.advance(1_200);
    expect(time.pending()).toBe(1);
    for (const stop of stops) stop();
    expect(time.pending()).toBe(0);
    time.advance(10_000);
    expect(time.fired).toBe(2);
  });

  it('a late tick runs each poll once and drops the ticks it missed', () => {
    const time = manualTime();
    const clock = createClock(time.deps);
    let runs = 0;
    clock.every(500, () => (runs += 1));
    time.lateness = 3_000;
    time.advance(3_600);
    expect(runs).toBe(1);
    time.lateness = 0;
    time.advance(1_000);
    expect(runs).toBe(3);
  });

  it('goes on after a task that throws', () => {
    const time = manualTime();
    const clock = createClock(time.deps);
    let runs = 0;
    const errors: unknown[] = [];
    const original = console.error;
    console.error = (...args: unknown[]) => void errors.push(args);
    try {
      clock.every(500, () => {
        throw new Error('broken');
      });
      clock.every(500, () => (runs += 1));
      time.advance(1_000);
    } finally {
      console.error = original;
    }
    expect(runs).toBe(2);
    expect(errors).toHaveLength(2);
  });
});
