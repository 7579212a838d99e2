/**
 * Clean-up of processes that still hold the proxy port before a connect. Connection control
 * opens the repair dialog when `prestart_check` names such processes; nothing is ended until the
 * user confirms in the dialog. The run then asks the back end to end them (`kill_orphans`),
 * checks that the port came free, and only after a verified release lets the connect go on.
 */

import { invoke, type KillOrphansResult } from '../bridge';
import { proxy_port_setting } from '../utils/settings-store';

export type RepairPhase = 'detecting' | 'killing' | 'verifying' | 'success' | 'failed';

/** The listed steps, in order; "success" counts as past the last one. */
export const REPAIR_STEPS = ['detecting', 'killing', 'verifying'] as const;
export type RepairStep = (typeof REPAIR_STEPS)[number];

export type StepMark = 'done' | 'active' | 'error' | 'idle';

/** Pauses that let the user follow the steps. */
export const VERIFY_PAUSE_MS = 800;
export const SUCCESS_PAUSE_MS = 800;

/** The mark of each listed step for a phase; `failingStep` is the step reached before "failed". */
export function step_marks(phase: RepairPhase, failingStep: number): StepMark[] {
  return REPAIR_STEPS.map((_, i) => {
    if (phase === 'success') return 'done';
    const current = phase === 'failed' ? failingStep : REPAIR_STEPS.indexOf(phase);
    if (i < current) return 'done';
    if (i === current) return phase === 'failed' ? 'error' : 'active';
    return 'idle';
  });
}

/** How far the blue fill of the connector below each step (but the last) reaches: 0, 0.5 or 1. */
export function connector_fills(phase: RepairPhase, failingStep: number): number[] {
  const marks = step_marks(phase, failingStep);
  return marks.slice(0, -1).map((m) => (m === 'done' ? 1 : m === 'active' ? 0.5 : 0));
}

export function is_finished(phase: RepairPhase): boolean {
  return phase === 'success' || phase === 'failed';
}

export interface RepairRunDeps {
  /** Ends the processes on the proxy port; the default asks the back end. */
  kill?: () => Promise<KillOrphansResult>;
  sleep?: (ms: number) => Promise<void>;
  /** Every phase change, with the step that failed when the phase is "failed". */
  onPhase: (phase: RepairPhase, failingStep: number) => void;
  /** Called once, after a verified release. */
  onSuccess: () => void;
  /** False once the dialog was hidden: a late answer then changes nothing. */
  live?: () => boolean;
}

const default_sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function default_kill(): Promise<KillOrphansResult> {
  // The port is read again now: the user may have changed it since the check.
  return invoke('kill_orphans', { port: await proxy_port_setting() });
}

/**
 * The confirmed part of a repair: killing, verifying, then success (and `onSuccess` after a
 * pause) or failed. Never throws; a failed `kill_orphans` call fails the "killing" step.
 */
export async function run_repair(deps: RepairRunDeps): Promise<RepairPhase> {
  const sleep = deps.sleep ?? default_sleep;
  const live = deps.live ?? (() => true);
  const fail = (step: RepairStep): RepairPhase => {
    if (live()) deps.onPhase('failed', REPAIR_STEPS.indexOf(step));
    return 'failed';
  };

  deps.onPhase('killing', 0);
  let result: KillOrphansResult;
  try {
    result = await (deps.kill ?? default_kill)();
  } catch (err) {
    console.error('[prestart] kill_orphans failed:', err);
    return fail('killing');
  }
  if (!live()) return 'failed';
  deps.onPhase('verifying', 0);
  await sleep(VERIFY_PAUSE_MS);
  if (!live()) return 'failed';
  if (!(result.success && result.port_released)) {
    console.warn('[prestart] the port is still taken:', result.message);
    return fail('verifying');
  }
  deps.onPhase('success', 0);
  await sleep(SUCCESS_PAUSE_MS);
  if (!live()) return 'success';
  deps.onSuccess();
  return 'success';
}
