/**
 * Polled values of the home screen, read on the page clock. A value is kept under a key while a
 * component shows it; components that show the same key share one value and one read. A read
 * whose answer equals the value shown changes nothing and draws nothing; while no component asks
 * for ticks (the page hidden, say) the value is not read, and it is read at once when one asks
 * again.
 */

import { useCallback, useEffect, useRef, useSyncExternalStore } from 'react';
import { page_clock, type Clock } from './page-clock';

export interface PollOptions {
  /** Time between two reads, ms. */
  every: number;
  /** Whether this component wants the value kept fresh now (false pauses its ticks). */
  active: boolean;
  /** Asks within this many ms of the last read's start share that read. */
  dedupeMs?: number;
  /** Read again when the window regains focus (at most once per `FOCUS_THROTTLE_MS`). */
  onFocus?: boolean;
  /** Told of every failed read; the value shown stays. */
  onError?: (err: unknown) => void;
}

export interface Polled<T> {
  /** The last answer; undefined until the first one. */
  data: T | undefined;
  /** The failure of the last read when it failed (the data shown is then older). */
  error: unknown;
  /** Reads now, after a read already under way. */
  refresh: () => Promise<void>;
}

export const FOCUS_THROTTLE_MS = 5_000;
/** After n failures in a row the next tick read waits 5 s x 2^(n-1), at most 5 s x 256. */
export const ERROR_RETRY_MS = 5_000;

interface Snapshot<T> {
  data: T | undefined;
  error: unknown;
}

interface Entry {
  read: () => Promise<unknown>;
  snapshot: Snapshot<unknown>;
  listeners: Set<() => void>;
  holders: number;
  activeBy: Set<PollOptions>;
  /** The options the ticks read with (one of `activeBy`). */
  tickOptions: PollOptions | undefined;
  stopTicks: (() => void) | undefined;
  period: number;
  reading: Promise<void> | undefined;
  startedAt: number;
  failures: number;
  retryAt: number;
  lastFocusRead: number;
}

const NOTHING: Snapshot<never> = { data: undefined, error: undefined };

/** Equality of plain data (what JSON can hold): answers that are equal draw nothing. */
export function same_data(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!same_data(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
    if (!same_data((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

export function createPollStore(clock: Clock = page_clock, now: () => number = () => performance.now()) {
  const entries = new Map<string, Entry>();
  let focusListening = false;

  function publish(e: Entry, next: Snapshot<unknown>): void {
    e.snapshot = next;
    for (const l of e.listeners) l();
  }

  function run(e: Entry, options: PollOptions | undefined): Promise<void> {
    if (e.reading) return e.reading;
    e.startedAt = now();
    let answer: Promise<unknown>;
    try {
      answer = e.read();
    } catch (err) {
      answer = Promise.reject(err);
    }
    const reading = answer.then(
      (value) => {
        e.failures = 0;
        e.retryAt = 0;
        const was = e.snapshot;
        if (was.error === undefined && was.data !== undefined && same_data(was.data, value)) return;
        publish(e, { data: value, error: undefined });
      },
      (err: unknown) => {
        e.failures += 1;
        e.retryAt = now() + ERROR_RETRY_MS * 2 ** Math.min(e.failures - 1, 8);
        // A failure after a failure changes nothing shown.
        if (e.snapshot.error === undefined) publish(e, { data: e.snapshot.data, error: err });
        options?.onError?.(err);
      },
    );
    e.reading = reading.finally(() => {
      e.reading = undefined;
    });
    return e.reading;
  }

  function onFocus(): void {
    const t = now();
    for (const e of entries.values()) {
      let wants: PollOptions | undefined;
      for (const o of e.activeBy) if (o.onFocus) wants = o;
      if (!wants || t - e.lastFocusRead < FOCUS_THROTTLE_MS) continue;
      e.lastFocusRead = t;
      void run(e, wants);
    }
  }

  function hold(key: string, read: () => Promise<unknown>): Entry {
    let e = entries.get(key);
    if (!e) {
      e = {
        read,
        snapshot: NOTHING,
        listeners: new Set(),
        holders: 0,
        activeBy: new Set(),
        tickOptions: undefined,
        stopTicks: undefined,
        period: 0,
        reading: undefined,
        startedAt: -Infinity,
        failures: 0,
        retryAt: 0,
        lastFocusRead: -Infinity,
      };
      entries.set(key, e);
    }
    e.holders += 1;
    return e;
  }

  function release(key: string, e: Entry): void {
    e.holders -= 1;
    if (e.holders > 0) return;
    e.stopTicks?.();
    entries.delete(key);
  }

  // Puts the entry on the clock at the shortest period asked for, or takes it off.
  function retick(e: Entry): void {
    let period = 0;
    e.tickOptions = undefined;
    for (const o of e.activeBy) {
      if (period === 0 || o.every < period) period = o.every;
      e.tickOptions ??= o;
    }
    if (period === e.period) return;
    e.stopTicks?.();
    e.stopTicks = undefined;
    e.period = period;
    if (period > 0) {
      e.stopTicks = clock.every(period, () => {
        if (now() >= e.retryAt) void run(e, e.tickOptions);
      });
    }
  }

  return {
    subscribe(key: string, read: () => Promise<unknown>, listener: () => void): () => void {
      const e = hold(key, read);
      e.listeners.add(listener);
      return () => {
        e.listeners.delete(listener);
        release(key, e);
      };
    },

    snapshot(key: string | null): Snapshot<unknown> {
      return key === null ? NOTHING : (entries.get(key)?.snapshot ?? NOTHING);
    },

    /**
     * Ticks for `options` until the answered function is called; reads at once, unless a read
     * started within the de-duplication time and `again` is false.
     */
    activate(key: string, read: () => Promise<unknown>, options: PollOptions, again = false): () => void {
      const e = hold(key, read);
      e.read = read;
      e.activeBy.add(options);
      retick(e);
      if (!focusListening && typeof window !== 'undefined') {
        focusListening = true;
        window.addEventListener('focus', onFocus);
      }
      if (again || now() - e.startedAt >= (options.dedupeMs ?? 0)) void run(e, options);
      return () => {
        e.activeBy.delete(options);
        retick(e);
        release(key, e);
      };
    },

    /** Reads now (after a read already under way); nothing for a key no component holds. */
    refresh(key: string): Promise<void> {
      const e = entries.get(key);
      if (!e) return Promise.resolve();
      const after = e.reading ?? Promise.resolve();
      return after.then(() => run(e, e.tickOptions));
    },
  };
}

export type PollStore = ReturnType<typeof createPollStore>;

/** The page's polled values. */
export const page_polls: PollStore = createPollStore();

/**
 * A polled value under `key` (none while the key is null), read every `options.every` ms while
 * `options.active`. Equal answers keep the value shown as it is.
 */
export function usePolled<T>(key: string | null, read: () => Promise<T>, options: PollOptions, store: PollStore = page_polls): Polled<T> {
  const latest = useRef({ read, options });
  useEffect(() => {
    latest.current = { read, options };
  });
  // One function per component, reading with what the component last drew.
  const reader = useCallback(() => latest.current.read(), []);
  const subscribe = useCallback(
    (listener: () => void) => (key === null ? () => undefined : store.subscribe(key, reader, listener)),
    [key, store, reader],
  );
  const current = useCallback(() => store.snapshot(key), [key, store]);
  const snapshot = useSyncExternalStore(subscribe, current, current) as Snapshot<T>;
  const { active, every, dedupeMs, onFocus } = options;
  // A component that asks again after a pause (the page shown again) wants a fresh value at once;
  // one that asks for the first time shares a read just started by another.
  const askedBefore = useRef(false);
  useEffect(() => {
    if (key === null || !active) return undefined;
    // The options of this activation; onError is looked up at each failure.
    const opts: PollOptions = { every, active, dedupeMs, onFocus, onError: (err) => latest.current.options.onError?.(err) };
    const again = askedBefore.current;
    askedBefore.current = true;
    return store.activate(key, reader, opts, again);
  }, [key, active, every, dedupeMs, onFocus, store, reader]);
  const refresh = useCallback(() => (key === null ? Promise.resolve() : store.refresh(key)), [key, store]);
  return { data: snapshot.data, error: snapshot.error, refresh };
}
