/**
 * Follows the back end's engine state machine. The back end reports every accepted transition
 * as an `engine-state` event with an epoch that grows by one per transition; the follower keeps
 * the newest report it has seen. Events and the one snapshot read at start may arrive in any
 * order: a report is applied only when its epoch is a number greater than the last applied one,
 * so a late or repeated report never moves the value backwards.
 */

import { invoke, listen, type EngineState } from '../bridge';
import { translate } from '../utils/i18n';
import { Store } from '../utils/store';
import { DEFAULT_ENGINE_STATE } from './engine-state';

function epoch_of(report: unknown): unknown {
  return typeof report === 'object' && report !== null ? (report as { epoch?: unknown }).epoch : undefined;
}

export class EngineStateFollower {
  private readonly store = new Store<EngineState>(DEFAULT_ENGINE_STATE);
  private lastEpoch = -1;
  private gone = false;
  /** Grows with every start and stop: a start's late answers count only while it is the newest. */
  private run = 0;
  private unlisten: (() => void) | undefined;

  /** `onChange` gets every applied report (views may also follow through `subscribe`). */
  constructor(private readonly onChange: (state: EngineState) => void = () => undefined) {}

  current = (): EngineState => this.store.get();

  subscribe = (fn: () => void): (() => void) => this.store.subscribe(fn);

  /** Applies a report when its epoch is a number greater than the last applied one. */
  offer(report: unknown): boolean {
    if (this.gone) return false;
    const epoch = epoch_of(report);
    if (typeof epoch !== 'number' || Number.isNaN(epoch) || epoch <= this.lastEpoch) return false;
    this.lastEpoch = epoch;
    this.store.set(report as EngineState);
    this.onChange(this.current());
    return true;
  }

  /**
   * Subscribes first and reads the snapshot after, so no transition between the two is lost.
   * Resolves when the snapshot has been handled (applied, dropped or failed). A follower may be
   * started again after `stop` (React StrictMode mounts, unmounts and mounts again).
   */
  async start(): Promise<void> {
    const run = ++this.run;
    this.gone = false;
    const live = () => run === this.run && !this.gone;
    try {
      const unlisten = await listen('engine-state', (payload) => {
        if (live() && payload !== null && payload !== undefined) this.offer(payload);
      });
      if (!live()) unlisten();
      else this.unlisten = unlisten;
    } catch (err) {
      console.error('[engine-state] listen failed:', err);
    }
    if (!live()) return;
    try {
      const snapshot = await invoke('get_engine_state');
      if (live()) this.offer(snapshot);
    } catch (err) {
      console.error('[engine-state] get_engine_state failed:', err);
    }
  }

  stop(): void {
    this.gone = true;
    this.run += 1;
    this.unlisten?.();
    this.unlisten = undefined;
  }
}

/**
 * Reports a failed engine to the user: once per failed epoch, the host's error dialog with the
 * reason; when the user closes it, the back end is asked to clear the failure (which it reports
 * as a new idle epoch). While a deep-link apply dialog is showing, that dialog reports and clears
 * the failure instead, so the epoch is not shown here.
 */
export class FailureDialog {
  private shownEpoch: number | undefined;

  /** Called with every new value; `applyShowing` tells whether the apply dialog is open. */
  async onState(state: EngineState, applyShowing: boolean): Promise<void> {
    if (state.kind !== 'failed' || applyShowing || this.shownEpoch === state.epoch) return;
    this.shownEpoch = state.epoch;
    try {
      await invoke('plugin:dialog|message', {
        message: `${translate('connect_failed')}: ${state.reason}`,
        title: translate('error'),
        kind: 'error',
      });
    } catch (err) {
      console.error('[engine-state] failure dialog failed:', err);
    }
    try {
      await invoke('clear_engine_error');
    } catch (err) {
      console.error('[engine-state] clear_engine_error failed:', err);
    }
  }
}
