import { invoke } from '../../bridge';

export const GATE_TRIES = 10;
export const GATE_RETRY_MS = 1000;
export const GATE_OPEN_PAUSE_MS = 500;

export interface DelayGateDeps {
  ping?: () => Promise<boolean>;
  sleep?: (ms: number) => Promise<void>;
}

const sleep_ms = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Delays are shown only once the proxy reaches the outside: up to ten tries of `ping_google`, a
 * second apart; answers true (after a short pause) when one succeeded, false after ten misses.
 * A failing call counts as a miss.
 */
export async function delay_gate(deps: DelayGateDeps = {}): Promise<boolean> {
  const ping = deps.ping ?? (() => invoke('ping_google'));
  const sleep = deps.sleep ?? sleep_ms;
  for (let i = 0; i < GATE_TRIES; i++) {
    const ok = await ping().catch((err: unknown) => {
      console.warn('[home] ping_google failed:', err);
      return false;
    });
    if (ok) {
      await sleep(GATE_OPEN_PAUSE_MS);
      return true;
    }
    if (i < GATE_TRIES - 1) await sleep(GATE_RETRY_MS);
  }
  return false;
}
