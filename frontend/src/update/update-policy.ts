/**
 * When the main window asks the host's updater for a newer build, the download of a found build
 * in the background, its installation once the user agrees, and the throttle after a signature
 * failure. One `UpdatePolicy` lives in the main window; the screens read its state through
 * `subscribe`/`snapshot` (see UpdateProvider).
 *
 * Deliberate choices:
 * - the last check time is stored only when a check got an answer (an update or none); a failed
 *   check is tried again by the loop one hour later, so an offline start does not hold back the
 *   next check for a whole interval;
 * - a failed installation deletes the update marker, which would otherwise swallow the next
 *   start's `--silent` and its deep link;
 * - every check cycle carries a run token: `triggerImmediateCheck` (a stage change) ends the
 *   running cycle's claim on the state, clears it and starts a new cycle at once; whatever the
 *   old cycle still gets (a check answer, a finished download) is dropped, and the host
 *   resources it made are closed, so no late answer can leave the policy half-cleared;
 * - one install sequence at a time, whoever asks (update row or updater button);
 * - `start` may run again after `stop` (React StrictMode mounts, unmounts and mounts again): each
 *   start owns the loop until the next stop or start.
 */

import { Store } from '../utils/store';

export const CHECK_TIMEOUT_MS = 5_000;
export const LOOP_PERIOD_MS = 60_000;
export const SIGNATURE_THROTTLE_MS = 3_600_000;
export const FAILED_CHECK_RETRY_MS = 3_600_000;
export const STOP_TO_INSTALL_MS = 2_000;

export const KEYS = {
  lastCheck: 'last_update_check_time_key',
  lastSignatureFailure: 'last_signature_failure_time_key',
  marker: 'update_suppress_argv_deeplink_at',
  stage: 'stage_version_key',
} as const;

export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date: string;
  body: string;
  rawJson: unknown;
}

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

export type UpdatePhase = 'idle' | 'available' | 'downloading' | 'ready';

export interface UpdateState {
  updateInfo: UpdateInfo | null;
  downloadComplete: boolean;
  downloading: boolean;
  downloadProgress: number;
  signatureThrottleUntil: number;
  /** An install sequence is running (from the confirmation to the restart or its failure). */
  installing: boolean;
}

export interface UpdaterDeps {
  check(args: { timeout: number; headers: [string, string][] }): Promise<UpdateInfo | null>;
  download(rid: number, onEvent: (e: DownloadEvent) => void): Promise<number>;
  install(updateRid: number, bytesRid: number): Promise<void>;
  /** Frees a host resource the policy no longer needs (a dropped update or its downloaded bytes). */
  close(rid: number): Promise<void>;
  restart(): Promise<void>;
  stopEngine(): Promise<unknown>;
  readSetting(key: string): Promise<unknown>;
  /** Writes one key and saves. */
  writeSetting(key: string, value: unknown): Promise<void>;
  deleteSetting(key: string): Promise<void>;
  confirm(message: string, title: string): Promise<boolean>;
  message(message: string, title: string, kind: 'info' | 'error'): Promise<void>;
  userAgent(): Promise<string>;
  translate(key: string): string;
  now(): number;
}

/** What one check cycle came to: the offered build, or none; `failure` when the check or download failed. */
export interface CheckOutcome {
  info: UpdateInfo | null;
  failure?: unknown;
}

export function phase_of(s: UpdateState): UpdatePhase {
  if (s.downloadComplete && s.updateInfo) return 'ready';
  if (s.downloading) return 'downloading';
  if (s.updateInfo) return 'available';
  return 'idle';
}

/** The channel sent with a check: "stable" and an unset stage ask for "latest". */
export function channel_of(stage: unknown): string {
  if (typeof stage !== 'string' || stage === '' || stage === 'stable') return 'latest';
  return stage;
}

/** The stage as the interval and the throttle see it: unset counts as "stable". */
function stage_for_policy(stage: unknown): string {
  return typeof stage === 'string' && stage !== '' ? stage : 'stable';
}

export function update_check_interval(stage: unknown): number {
  const s = stage_for_policy(stage);
  if (s === 'dev') return 900_000;
  if (s === 'beta') return 3_600_000;
  return 604_800_000;
}

export function is_signature_failure(err: unknown): boolean {
  const text = err instanceof Error ? err.message : String(err);
  return text.toLowerCase().includes('signature verification failed');
}

function as_time(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

const INITIAL: UpdateState = {
  updateInfo: null,
  downloadComplete: false,
  downloading: false,
  downloadProgress: 0,
  signatureThrottleUntil: 0,
  installing: false,
};

export class UpdatePolicy {
  private readonly store = new Store<UpdateState>(INITIAL);
  /** The token of the cycle that owns the state; a cycle whose token is no longer this one is stale. */
  private runToken = 0;
  /** Whether the cycle holding `runToken` is still running. */
  private running = false;
  private failedCheckAt = 0;
  private loopTimer: ReturnType<typeof setTimeout> | undefined;
  private throttleTimer: ReturnType<typeof setTimeout> | undefined;
  /** The loop's own token: a start takes a new one, a stop ends the current one. */
  private loopRun = 0;
  private bytesRid: number | undefined;

  constructor(private readonly deps: UpdaterDeps) {}

  snapshot = (): UpdateState => this.store.get();

  subscribe = (fn: () => void): (() => void) => this.store.subscribe(fn);

  private get state(): UpdateState {
    return this.store.get();
  }

  private set(patch: Partial<UpdateState>): void {
    this.store.set({ ...this.store.get(), ...patch });
  }

  private setThrottle(until: number): void {
    this.set({ signatureThrottleUntil: until });
    if (this.throttleTimer !== undefined) clearTimeout(this.throttleTimer);
    this.throttleTimer = undefined;
    if (until > 0) {
      this.throttleTimer = setTimeout(() => {
        this.throttleTimer = undefined;
        this.set({ signatureThrottleUntil: 0 });
      }, Math.max(0, until - this.deps.now()));
    }
  }

  /** Frees host resources that nothing will use; a failure only goes to the console. */
  private release(...rids: (number | undefined)[]): void {
    for (const rid of rids) {
      if (rid !== undefined) void this.deps.close(rid).catch((err) => console.error('Error during update:', err));
    }
  }

  /** Restores a throttle that is still running, then starts the check loop. Never fails. */
  async start(): Promise<void> {
    const run = ++this.loopRun;
    this.clearLoopTimer();
    try {
      const stage = await this.deps.readSetting(KEYS.stage);
      if (stage_for_policy(stage) === 'stable') {
        const failedAt = as_time(await this.deps.readSetting(KEYS.lastSignatureFailure));
        if (run === this.loopRun && failedAt !== 0 && failedAt + SIGNATURE_THROTTLE_MS > this.deps.now())
          this.setThrottle(failedAt + SIGNATURE_THROTTLE_MS);
      }
    } catch (err) {
      console.error('Error during update:', err);
    }
    if (run === this.loopRun) await this.loopPass(run);
  }

  stop(): void {
    this.loopRun++;
    this.clearLoopTimer();
    if (this.throttleTimer !== undefined) clearTimeout(this.throttleTimer);
    this.throttleTimer = undefined;
  }

  private clearLoopTimer(): void {
    if (this.loopTimer !== undefined) clearTimeout(this.loopTimer);
    this.loopTimer = undefined;
  }

  private async due(): Promise<boolean> {
    const last = as_time(await this.deps.readSetting(KEYS.lastCheck));
    const interval = update_check_interval(await this.deps.readSetting(KEYS.stage));
    const now = this.deps.now();
    const intervalPassed = last === 0 || now - last >= interval;
    const retryPassed = this.failedCheckAt === 0 || now - this.failedCheckAt >= FAILED_CHECK_RETRY_MS;
    return intervalPassed && retryPassed;
  }

  private async loopPass(run: number): Promise<void> {
    try {
      if (!this.state.downloading && !this.state.downloadComplete && (await this.due()) && run === this.loopRun)
        await this.checkAndDownloadUpdate();
    } catch (err) {
      console.error('Error during update:', err);
    }
    if (run === this.loopRun) {
      this.clearLoopTimer();
      this.loopTimer = setTimeout(() => void this.loopPass(run), LOOP_PERIOD_MS);
    }
  }

  /** One check cycle; never fails. */
  async checkAndDownloadUpdate(): Promise<UpdateInfo | null> {
    return (await this.checkOutcome()).info;
  }

  /**
   * One check cycle, as the update row needs it: besides the offered build, the failure of the
   * check or the download (for example a build without a release key: "updates are not
   * configured"), so that the user is not told there is no update when nobody could ask. A cycle
   * dropped by a newer one reports neither. Never fails.
   */
  async checkOutcome(): Promise<CheckOutcome> {
    if (this.running) {
      console.log('Already checking for updates...');
      return { info: this.state.updateInfo };
    }
    if (this.state.downloadComplete) {
      console.log('Update already downloaded');
      return { info: this.state.updateInfo };
    }
    if (this.state.downloading) {
      console.log('Update is downloading...');
      return { info: this.state.updateInfo };
    }
    if (this.state.signatureThrottleUntil > this.deps.now()) {
      console.log('Update check throttled after signature failure');
      return { info: null };
    }
    const token = ++this.runToken;
    const current = () => token === this.runToken;
    this.running = true;
    console.log('Checking for updates...');
    let answered = false;
    try {
      const stage = await this.deps.readSetting(KEYS.stage);
      const headers: [string, string][] = [
        ['accept', 'application/json'],
        ['stage', channel_of(stage)],
        ['user-agent', await this.deps.userAgent()],
      ];
      let info: UpdateInfo | null;
      try {
        info = await this.deps.check({ timeout: CHECK_TIMEOUT_MS, headers });
        answered = true;
        if (current()) this.failedCheckAt = 0;
      } catch (err) {
        if (current()) this.failedCheckAt = this.deps.now();
        throw err;
      }
      if (!current()) {
        // Dropped while it asked: a newer cycle owns the state.
        this.release(info?.rid);
        return { info: null };
      }
      if (!info) return { info: null };
      this.set({ updateInfo: info, downloading: true, downloadProgress: 0 });
      try {
        const bytesRid = await this.downloadUpdate(info, current);
        if (!current()) {
          this.release(bytesRid, info.rid);
          return { info: null };
        }
        this.bytesRid = bytesRid;
        this.set({ downloadComplete: true, downloading: false });
        return { info };
      } catch (err) {
        console.error('Download error:', err);
        if (current()) this.set({ downloading: false });
        throw err;
      }
    } catch (err) {
      console.error('Error during update:', err);
      if (!current()) return { info: null };
      this.set({ downloading: false });
      if (is_signature_failure(err) && stage_for_policy(await this.deps.readSetting(KEYS.stage).catch(() => undefined)) === 'stable') {
        const now = this.deps.now();
        await this.deps.writeSetting(KEYS.lastSignatureFailure, now).catch((e) => console.error(e));
        if (current()) this.setThrottle(now + SIGNATURE_THROTTLE_MS);
      }
      return { info: null, failure: err };
    } finally {
      if (current()) {
        this.running = false;
        if (answered) await this.deps.writeSetting(KEYS.lastCheck, this.deps.now()).catch((e) => console.error(e));
      }
    }
  }

  private async downloadUpdate(info: UpdateInfo, current: () => boolean): Promise<number> {
    let received = 0;
    let total = 0;
    return this.deps.download(info.rid, (e) => {
      if (!current()) return;
      if (e.event === 'Started') {
        total = typeof e.data?.contentLength === 'number' ? e.data.contentLength : 0;
      } else if (e.event === 'Progress') {
        received += e.data.chunkLength;
        if (total > 0) this.set({ downloadProgress: Math.round((received * 100) / total) });
      }
    });
  }

  /**
   * After a stage change: when the stage's interval has passed, drops whatever the policy holds or
   * is doing (a running cycle's late answers are ignored, a downloaded build's bytes are closed)
   * and checks at once. Never fails.
   */
  async triggerImmediateCheck(): Promise<void> {
    try {
      const last = as_time(await this.deps.readSetting(KEYS.lastCheck));
      const interval = update_check_interval(await this.deps.readSetting(KEYS.stage));
      if (last !== 0 && this.deps.now() - last < interval) return;
      if (this.state.installing) return;
      this.runToken++;
      this.running = false;
      const dropped = this.bytesRid;
      this.bytesRid = undefined;
      this.release(dropped, dropped !== undefined ? this.state.updateInfo?.rid : undefined);
      this.set({ downloadComplete: false, downloading: false, updateInfo: null, downloadProgress: 0 });
      await this.checkAndDownloadUpdate();
    } catch (err) {
      console.error('Error during update:', err);
    }
  }

  /**
   * Asks, stops the engine, waits, writes the marker, installs and restarts. Answers false when
   * the user declined or an install sequence is already running; throws the failure of any later
   * step.
   */
  async installDownloadedUpdate(): Promise<boolean> {
    const info = this.state.updateInfo;
    const bytesRid = this.bytesRid;
    if (this.state.installing || !info || !this.state.downloadComplete || bytesRid === undefined) return false;
    this.set({ installing: true });
    try {
      const t = this.deps.translate;
      if (!(await this.deps.confirm(t('update_downloaded'), t('update_install')))) return false;
      await this.deps.stopEngine();
      await new Promise((resolve) => setTimeout(resolve, STOP_TO_INSTALL_MS));
      await this.deps.writeSetting(KEYS.marker, { at: this.deps.now() });
      try {
        await this.deps.install(info.rid, bytesRid);
      } catch (err) {
        await this.deps.deleteSetting(KEYS.marker).catch((e) => console.error(e));
        throw err;
      }
      await this.deps.restart();
      return true;
    } finally {
      this.set({ installing: false });
    }
  }
}
