import { useCallback, useEffect, useRef, useState } from 'react';
import { log_stream, NO_TRAFFIC, traffic_stream, type ControlLogEntry, type StreamOptions, type TrafficSample } from './control-client';
import { LogRing } from '../screens/log/log-rows';

/** Pauses before a stream is opened again: 2 s, doubling up to 10 s; back to 2 s after a stream that was open. */
export const REOPEN_FIRST_MS = 2_000;
export const REOPEN_MAX_MS = 10_000;
const DRAW_EVERY_MS = 50;

/**
 * Keeps a stream open while `signal` lives: whenever it fails or ends it is opened again after a
 * pause, so a window opened before the engine runs (or kept open across a restart) follows it.
 */
export async function follow_stream(open: (opts: StreamOptions) => Promise<boolean>, signal: AbortSignal): Promise<void> {
  let pause = REOPEN_FIRST_MS;
  while (!signal.aborted) {
    const wasOpen = await open({ signal });
    if (signal.aborted) return;
    if (wasOpen) pause = REOPEN_FIRST_MS;
    await new Promise<void>((resolve) => {
      const timer = setTimeout(done, pause);
      function done() {
        clearTimeout(timer);
        signal.removeEventListener('abort', done);
        resolve();
      }
      signal.addEventListener('abort', done, { once: true });
    });
    if (!wasOpen) pause = Math.min(pause * 2, REOPEN_MAX_MS);
  }
}

/**
 * The engine log while the calling component lives, in a ring of the newest rows. `version`
 * changes whenever the rows do; the stream is opened again (with growing pauses) whenever it ends.
 */
export function useLogStream(): { rows: LogRing; version: number; clearLogs: () => void } {
  const [ring] = useState(() => new LogRing());
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const stop = new AbortController();
    // Rows arriving at full speed are drawn at most 20 times a second.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onEntries = (entries: ControlLogEntry[]) => {
      ring.push(entries);
      timer ??= setTimeout(() => {
        timer = undefined;
        setVersion((v) => v + 1);
      }, DRAW_EVERY_MS);
    };
    void follow_stream((opts) => log_stream(onEntries, opts), stop.signal);
    return () => {
      stop.abort();
      clearTimeout(timer);
    };
  }, [ring]);
  const clearLogs = useCallback(() => {
    ring.clear();
    setVersion((v) => v + 1);
  }, [ring]);
  return { rows: ring, version, clearLogs };
}

/**
 * The latest traffic sample; the stream is open only while `enabled`. The last sample stays. With
 * `reopen` the stream is opened again whenever it ends, as long as it is enabled. A change of
 * `run` (the engine run the stream belongs to) opens it again at once: a reloaded engine ends the
 * old run's stream.
 */
export function useTrafficStream(enabled = true, reopen = false, run?: unknown): TrafficSample {
  const [sample, setSample] = useState<TrafficSample>(NO_TRAFFIC);
  const shown = useRef(sample);
  useEffect(() => {
    if (!enabled) return;
    const stop = new AbortController();
    // A sample equal to the one shown changes nothing and draws nothing.
    const onSample = (next: TrafficSample) => {
      const prev = shown.current;
      if (prev.upload === next.upload && prev.download === next.download) return;
      shown.current = next;
      setSample(next);
    };
    if (reopen) void follow_stream((opts) => traffic_stream(onSample, opts), stop.signal);
    else void traffic_stream(onSample, { signal: stop.signal });
    return () => stop.abort();
  }, [enabled, reopen, run]);
  return sample;
}
