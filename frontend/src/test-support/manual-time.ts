import type { ClockDeps } from '../data/page-clock';

/** A hand-driven time: timers fire in order as `advance` moves the time on; `fired` counts timer tasks. */
export function manualTime() {
  let now = 0;
  let seq = 0;
  const timers = new Map<number, { at: number; fn: () => void }>();
  const t = {
    fired: 0,
    /** Makes the timers fire this much late. */
    lateness: 0,
    deps: {
      now: () => now,
      setTimeout: (fn: () => void, ms: number) => {
        seq += 1;
        timers.set(seq, { at: now + ms, fn });
        return seq;
      },
      clearTimeout: (id: unknown) => void timers.delete(id as number),
    } satisfies ClockDeps,
    pending: () => timers.size,
    advance(ms: number) {
      const end = now + ms;
      for (;;) {
        let next: [number, { at: number; fn: () => void }] | undefined;
        for (const entry of timers) if (!next || entry[1].at < next[1].at) next = entry;
        if (!next || next[1].at + t.lateness > end) break;
        timers.delete(next[0]);
        now = Math.max(now, next[1].at + t.lateness);
        t.fired += 1;
        next[1].fn();
      }
      now = end;
    },
  };
  return t;
}
