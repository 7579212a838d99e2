/**
 * Applying a subscription by URL under the progress modal: import it and, for a request with
 * auto start (a verified deep link), select it, stop the engine and connect with it; a request
 * without auto start (the add dialog) only imports. The connect's outcome comes from the engine
 * state: only states newer than the one current when the request was taken can end the flow.
 *
 * A new request while one runs starts over at once; the earlier run may still finish its import,
 * but it no longer selects, connects or moves the modal.
 */

import { invoke, type EngineState } from '../bridge';
import { import_subscription, SubscriptionStoreError } from '../data/import';
import { mark_subscription_list_stale, select_subscription } from '../data/subscriptions';
import { engine_client, type EngineClient } from '../engine/engine-client';
import { DEFAULT_ENGINE_STATE } from '../engine/engine-state';
import { translate } from '../utils/i18n';
import { MESSAGE_TABLES } from '../utils/message-tables';
import { Store } from '../utils/store';

export type ApplyPhase = 'none' | 'init' | 'import' | 'start' | 'done' | 'error';

/** The steps the modal lists, in order. */
export const APPLY_STEPS = ['init', 'import', 'start'] as const;
export type ApplyStep = (typeof APPLY_STEPS)[number];

export const IMPORT_DELAY_MS = 350;
export const START_TIMEOUT_MS = 45_000;
export const DONE_CLOSE_MS = 1_000;

export interface ApplyRequest {
  url: string;
  /** Select and connect after the import (deep links); off for the add dialog. */
  autoStart: boolean;
  /** The name typed in the add dialog; deep links carry none. */
  name?: string;
}

export interface ApplyView {
  phase: ApplyPhase;
  errorMessage: string;
  /** The request had auto start off. */
  manual: boolean;
  /** 0 init, 1 import, 2 start, 3 done; in `error` the last step reached. */
  stepIndex: number;
}

export const CLOSED_APPLY: ApplyView = { phase: 'none', errorMessage: '', manual: false, stepIndex: 0 };

export interface ApplyFlowDeps {
  import_subscription: (url: string, name?: string) => Promise<string | undefined>;
  select_subscription: (identifier: string) => Promise<void>;
  mark_list_stale: () => Promise<unknown>;
  engine: Pick<EngineClient, 'stop' | 'syncConfig' | 'start'>;
  clear_engine_error: () => Promise<unknown>;
}

export const DEFAULT_APPLY_FLOW_DEPS: ApplyFlowDeps = {
  import_subscription,
  select_subscription,
  mark_list_stale: mark_subscription_list_stale,
  engine: engine_client,
  clear_engine_error: () => invoke('clear_engine_error'),
};

const STEP_INDEX: Record<ApplyPhase, number> = { none: 0, init: 0, import: 1, start: 2, done: 3, error: 0 };

/** The text shown for a failed configuration build. */
export function build_error_text(err: unknown): string {
  if (typeof err === 'string' && err !== '') return err;
  // Failures the builder names by message key, such as a subscription without a configuration.
  if (err instanceof Error && Object.prototype.hasOwnProperty.call(MESSAGE_TABLES.en, err.message)) return translate(err.message);
  return translate('connect_failed');
}

export class ApplyFlow {
  private readonly store = new Store<ApplyView>(CLOSED_APPLY);
  private engineState: EngineState = DEFAULT_ENGINE_STATE;
  private rememberedEpoch = 0;
  /** Grows with every request; a run acts only while it is the newest. */
  private run = 0;
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private startTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly deps: ApplyFlowDeps = DEFAULT_APPLY_FLOW_DEPS) {}

  snapshot = this.store.get;

  subscribe = this.store.subscribe;

  private get view(): ApplyView {
    return this.store.get();
  }

  /** Whether the modal is up (any phase but none). */
  get showing(): boolean {
    return this.view.phase !== 'none';
  }

  private set(next: Partial<ApplyView>): void {
    this.store.set({ ...this.view, ...next });
  }

  private enter(phase: Exclude<ApplyPhase, 'error'>): void {
    if (phase !== 'start') this.cancel_start_timer();
    this.set({ phase, stepIndex: STEP_INDEX[phase] });
  }

  private fail(message: string): void {
    this.cancel_start_timer();
    // The step index stays at the last step reached.
    this.set({ phase: 'error', errorMessage: message });
  }

  private later(ms: number, fn: () => void): ReturnType<typeof setTimeout> {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  private cancel_start_timer(): void {
    if (this.startTimer === undefined) return;
    clearTimeout(this.startTimer);
    this.timers.delete(this.startTimer);
    this.startTimer = undefined;
  }

  private clear_timers(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.startTimer = undefined;
  }

  /** Takes a request: the modal starts over at `init`, whatever an earlier request was doing. */
  request(req: ApplyRequest): void {
    this.clear_timers();
    const run = ++this.run;
    this.rememberedEpoch = this.engineState.epoch;
    this.set({ phase: 'init', stepIndex: 0, errorMessage: '', manual: !req.autoStart });
    this.later(IMPORT_DELAY_MS, () => void this.import_and_start(run, req));
  }

  private current(run: number): boolean {
    return run === this.run;
  }

  private async import_and_start(run: number, req: ApplyRequest): Promise<void> {
    if (!this.current(run)) return;
    this.enter('import');
    // A subscription that was fetched but could not be stored says why: it is not the URL.
    const failed = (err?: unknown) => {
      if (!this.current(run)) return;
      if (err instanceof SubscriptionStoreError) this.fail(`${translate('subscription_store_failed')}: ${err.message}`);
      else this.fail(translate('add_subscription_failed'));
    };
    let identifier: string | undefined;
    try {
      identifier = await this.deps.import_subscription(req.url, req.name);
      if (!this.current(run)) return;
      if (identifier === undefined) return failed();
      if (req.autoStart) {
        await this.deps.select_subscription(identifier);
        if (!this.current(run)) return;
        await Promise.all([
          this.deps.mark_list_stale(),
          this.deps.engine.stop().catch((err: unknown) => console.warn('[deep-link] stop before apply failed:', err)),
        ]);
      } else {
        await this.deps.mark_list_stale();
      }
    } catch (err) {
      console.error('[deep-link] apply failed:', err);
      return failed(err);
    }
    if (!this.current(run)) return;
    if (!req.autoStart) {
      this.enter('done');
      return;
    }
    this.enter('start');
    this.startTimer = this.later(START_TIMEOUT_MS, () => {
      this.startTimer = undefined;
      if (this.current(run) && this.view.phase === 'start') this.fail(translate('connect_failed'));
    });
    await this.deps.engine.syncConfig({
      onSuccess: async () => {
        try {
          await this.deps.engine.start();
        } catch (err) {
          console.error('启动服务失败:', err);
        }
      },
      onError: (err: unknown) => {
        if (this.current(run) && this.view.phase === 'start') this.fail(build_error_text(err));
      },
    });
  }

  /** Every followed engine state; while connecting, a newer running or failed state ends the flow. */
  on_engine_state(state: EngineState): void {
    this.engineState = state;
    if (this.view.phase !== 'start' || state.epoch <= this.rememberedEpoch) return;
    if (state.kind === 'running') {
      this.enter('done');
      const run = this.run;
      this.later(DONE_CLOSE_MS, () => {
        if (this.current(run) && this.view.phase === 'done') this.close();
      });
    } else if (state.kind === 'failed') {
      this.fail(state.reason !== '' ? state.reason : translate('connect_failed'));
      this.deps.clear_engine_error().catch((err: unknown) => console.warn('[deep-link] clear_engine_error failed:', err));
    }
  }

  /** The modal's close: only once the flow has ended. */
  close(): void {
    if (this.view.phase !== 'done' && this.view.phase !== 'error') return;
    this.clear_timers();
    this.set({ phase: 'none', errorMessage: '' });
  }

  /** Stops everything under way (the page's shell is going away). */
  dispose(): void {
    this.run += 1;
    this.clear_timers();
  }
}
