import { useEffect, useState } from 'react';
import { errorText, invoke } from '../../bridge';

export const CONFIG_READ_EVERY_MS = 1_000;
/** The first pause after a failed read; it doubles with each further failure, up to the cap. */
export const CONFIG_RETRY_FIRST_MS = 5_000;
export const CONFIG_RETRY_MAX_MS = 60_000;

export interface EffectiveConfig {
  /** The last configuration read successfully, re-indented; undefined before the first. */
  text?: string;
  /** The message of the last read when it failed. */
  error?: string;
}

/** The pause before the next read after `failures` failed reads in a row. */
export function next_read_delay(failures: number): number {
  if (failures === 0) return CONFIG_READ_EVERY_MS;
  return Math.min(CONFIG_RETRY_FIRST_MS * 2 ** (failures - 1), CONFIG_RETRY_MAX_MS);
}

/**
 * The configuration the engine runs on, read at once, then every second while the page is
 * visible and reads succeed, with growing pauses after failures, and at once when the window
 * gains focus. A text equal to the last one is neither parsed nor drawn again.
 */
export function useEffectiveConfig(): EffectiveConfig {
  const [state, setState] = useState<EffectiveConfig>({});
  useEffect(() => {
    let failures = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let reading = false;
    let gone = false;
    /** The raw text of the configuration shown. */
    let lastRaw: string | undefined;

    const schedule = () => {
      clearTimeout(timer);
      if (gone) return;
      timer = setTimeout(() => {
        // A hidden page reads again when it is shown.
        if (document.visibilityState === 'visible') void read();
      }, next_read_delay(failures));
    };
    const read = async () => {
      if (reading || gone) return;
      reading = true;
      clearTimeout(timer);
      try {
        const raw = await invoke('read_effective_config');
        if (raw === lastRaw) {
          // The same file again: nothing to parse or draw, only a failure shown before to clear.
          if (failures > 0 && !gone) setState((s) => ({ text: s.text }));
        } else {
          const text = JSON.stringify(JSON.parse(raw), null, 2);
          lastRaw = raw;
          if (!gone) setState({ text });
        }
        failures = 0;
      } catch (err) {
        failures += 1;
        const error = err instanceof Error ? err.message : errorText(err);
        if (!gone) setState((s) => ({ text: s.text, error }));
      } finally {
        reading = false;
      }
      schedule();
    };
    const onFocus = () => void read();
    const onVisible = () => {
      if (document.visibilityState === 'visible' && failures === 0) void read();
    };
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    void read();
    return () => {
      gone = true;
      clearTimeout(timer);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, []);
  return state;
}
