import { useCallback, useEffect, useState } from 'react';
import { append_bounded, log_stream, NO_TRAFFIC, traffic_stream, type ControlLogEntry, type TrafficSample } from './control-client';

/** The engine log while the calling component lives, oldest first and bounded. */
export function useLogStream(): { logs: ControlLogEntry[]; clearLogs: () => void } {
  const [logs, setLogs] = useState<ControlLogEntry[]>([]);
  useEffect(() => {
    const stop = new AbortController();
    void log_stream((entries) => setLogs((list) => append_bounded(list, entries)), { signal: stop.signal });
    return () => stop.abort();
  }, []);
  const clearLogs = useCallback(() => setLogs([]), []);
  return { logs, clearLogs };
}

/** The latest traffic sample; the stream is open only while `enabled`. The last sample stays. */
export function useTrafficStream(enabled = true): TrafficSample {
  const [sample, setSample] = useState<TrafficSample>(NO_TRAFFIC);
  useEffect(() => {
    if (!enabled) return;
    const stop = new AbortController();
    void traffic_stream(setSample, { signal: stop.signal });
    return () => stop.abort();
  }, [enabled]);
  return sample;
}
