/**
 * The page's one clock for its repeating work. Every poll of the page runs on it: the tray's
 * half-second running poll, the home screen's one- and five-second reads. Periods are whole
 * half-seconds and each runs on its own grid counted from the clock's start, so work added later
 * still falls on the ticks of the work already there, and everything due at one tick runs in one
 * timer task: a page at rest wakes twice a second, however many polls it runs.
 */

export const CLOCK_STEP_MS = 500;

/** Work due this much after a tick runs with it. */
const SLACK_MS = 20;

export interface ClockDeps {
  now: () => number;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (timer: unknown) => void;
}

export interface Clock {
  /**
   * Runs `run` every `periodMs` (rounded up to the clock's step), first about one period from
   * now (on the period's grid); answers the function that stops it.
   */
  every(periodMs: number, run: () => void): () => void;
}

interface Entry {
  period: number;
  due: number;
  run: () => void;
}

const DEFAULT_DEPS: ClockDeps = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

export function createClock(deps: ClockDeps = DEFAULT_DEPS): Clock {
  const entries = new Set<Entry>();
  let origin = 0;
  let timer: unknown;
  let timerDue = Infinity;

  // The time of the period's own grid (its multiples from the clock's start) nearest to t, and
  // later than now: work of one period always runs in the same ticks, and the half-second ticks
  // hold every period.
  const grid = (t: number, period: number, now: number) => {
    const at = origin + Math.round((t - origin) / period) * period;
    return at > now + SLACK_MS ? at : at + period;
  };

  function schedule(): void {
    let next = Infinity;
    for (const e of entries) if (e.due < next) next = e.due;
    if (next === timerDue) return;
    if (timer !== undefined) deps.clearTimeout(timer);
    timer = undefined;
    timerDue = next;
    if (next !== Infinity) timer = deps.setTimeout(fire, Math.max(0, next - deps.now()));
  }

  function fire(): void {
    // What was due when the timer was set runs now, whatever the time reads (a timer may fire a
    // little early).
    const firing = timerDue + SLACK_MS;
    timer = undefined;
    timerDue = Infinity;
    const now = deps.now();
    for (const e of entries) {
      if (e.due > firing) continue;
      e.due += e.period;
      // Behind (a throttled or busy page): the missed ticks are dropped, not run in a burst.
      if (e.due <= now + SLACK_MS) e.due = grid(now + e.period, e.period, now);
      try {
        e.run();
      } catch (err) {
        console.error('[clock] a periodic task failed:', err);
      }
    }
    schedule();
  }

  return {
    every(periodMs, run) {
      const now = deps.now();
      if (entries.size === 0) origin = now;
      const period = Math.max(1, Math.ceil(periodMs / CLOCK_STEP_MS)) * CLOCK_STEP_MS;
      const entry: Entry = { period, due: grid(now + period, period, now), run };
      entries.add(entry);
      schedule();
      return () => {
        if (entries.delete(entry)) schedule();
      };
    },
  };
}

/** The clock of this page. */
export const page_clock: Clock = createClock();
