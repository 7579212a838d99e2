import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  channel_of,
  KEYS,
  phase_of,
  update_check_interval,
  UpdatePolicy,
  type DownloadEvent,
  type UpdateInfo,
  type UpdaterDeps,
} from './update-policy';

const INFO: UpdateInfo = { rid: 5, currentVersion: '1.4.43', version: '1.5.0', date: '', body: '', rawJson: {} };
const T10 = Date.UTC(2026, 11, 17, 10, 0, 0);

interface Fake extends UpdaterDeps {
  store: Map<string, unknown>;
  calls: string[];
  checkAnswer: () => Promise<UpdateInfo | null>;
  downloadAnswer: (onEvent: (e: DownloadEvent) => void) => Promise<number>;
  confirmAnswer: boolean;
  installAnswer: () => Promise<void>;
}

function fake(initial: Record<string, unknown> = {}): Fake {
  const f: Fake = {
    store: new Map(Object.entries(initial)),
    calls: [],
    checkAnswer: async () => null,
    downloadAnswer: async () => 9,
    confirmAnswer: true,
    installAnswer: async () => undefined,
    check: vi.fn(async (args) => {
      f.calls.push(`check ${JSON.stringify(args.headers)}`);
      return f.checkAnswer();
    }),
    download: vi.fn(async (_rid, onEvent) => f.downloadAnswer(onEvent)),
    install: vi.fn(async () => {
      f.calls.push(`install marker=${JSON.stringify(f.store.get(KEYS.marker))}`);
      return f.installAnswer();
    }),
    close: vi.fn(async (rid) => void f.calls.push(`close ${rid}`)),
    restart: vi.fn(async () => void f.calls.push('restart')),
    stopEngine: vi.fn(async () => void f.calls.push(`stop at ${Date.now() - T10}`)),
    readSetting: async (key) => f.store.get(key),
    writeSetting: async (key, value) => {
      f.store.set(key, value);
      if (key === KEYS.marker) f.calls.push(`marker at ${Date.now() - T10}`);
    },
    deleteSetting: async (key) => void f.store.delete(key),
    confirm: vi.fn(async () => f.confirmAnswer),
    message: vi.fn(async () => undefined),
    userAgent: async () => 'Tavrix/1.4.43',
    translate: (k) => k,
    now: () => Date.now(),
  };
  return f;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T10);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('stage tables', () => {
  it.each([
    [undefined, 'latest', 604_800_000],
    ['', 'latest', 604_800_000],
    ['stable', 'latest', 604_800_000],
    ['beta', 'beta', 3_600_000],
    ['dev', 'dev', 900_000],
    ['nightly', 'nightly', 604_800_000],
  ])('stage %j: channel %s, interval %d', (stage, channel, interval) => {
    expect(channel_of(stage)).toBe(channel);
    expect(update_check_interval(stage)).toBe(interval);
  });
});

describe('check loop', () => {
  it('checks at once on a first start and sends the channel and agent', async () => {
    const f = fake();
    const p = new UpdatePolicy(f);
    await p.start();
    expect(f.calls[0]).toBe('check [["accept","application/json"],["stage","latest"],["user-agent","Tavrix/1.4.43"]]');
    expect(f.store.get(KEYS.lastCheck)).toBe(T10);
    p.stop();
  });

  it('a failed check stores no time and is tried again one hour later, not before', async () => {
    const f = fake({ [KEYS.lastCheck]: T10 - 8 * 24 * 3_600_000 });
    f.checkAnswer = async () => Promise.reject('connection refused');
    const p = new UpdatePolicy(f);
    await p.start();
    expect(f.check).toHaveBeenCalledTimes(1);
    expect(f.store.get(KEYS.lastCheck)).toBe(T10 - 8 * 24 * 3_600_000);
    await vi.advanceTimersByTimeAsync(59 * 60_000);
    expect(f.check).toHaveBeenCalledTimes(1);
    f.checkAnswer = async () => null;
    await vi.advanceTimersByTimeAsync(2 * 60_000);
    expect(f.check).toHaveBeenCalledTimes(2);
    expect(f.store.get(KEYS.lastCheck)).toBe(T10 + 3_600_000);
    p.stop();
  });

  it('guards see a running cycle at once', async () => {
    const f = fake({ [KEYS.lastCheck]: T10 });
    let release!: (v: UpdateInfo | null) => void;
    f.checkAnswer = () => new Promise((r) => (release = r));
    const p = new UpdatePolicy(f);
    const first = p.checkAndDownloadUpdate();
    await vi.advanceTimersByTimeAsync(0);
    expect(await p.checkAndDownloadUpdate()).toBeNull();
    expect(console.log).toHaveBeenCalledWith('Already checking for updates...');
    release(null);
    expect(await first).toBeNull();
    expect(f.check).toHaveBeenCalledTimes(1);
  });
});

describe('download progress', () => {
  it.each([
    ['with a length', 200, [1, 99, 100], 100],
    ['without one', null, [50, 50], 0],
  ])('%s', async (_name, length, chunks, final) => {
    const f = fake({ [KEYS.lastCheck]: T10 });
    f.checkAnswer = async () => INFO;
    const seen: number[] = [];
    const p = new UpdatePolicy(f);
    p.subscribe(() => seen.push(p.snapshot().downloadProgress));
    f.downloadAnswer = async (onEvent) => {
      onEvent({ event: 'Started', data: { contentLength: length } });
      for (const c of chunks) onEvent({ event: 'Progress', data: { chunkLength: c } });
      onEvent({ event: 'Finished' });
      return 9;
    };
    expect(await p.checkAndDownloadUpdate()).toEqual(INFO);
    expect(p.snapshot().downloadProgress).toBe(final);
    expect(p.snapshot().downloadComplete).toBe(true);
    if (length) expect(seen).toContain(1); // 1 of 200 bytes rounds to 1 %
  });
});

describe('signature failures', () => {
  it('on stable: throttled until 11:00, also after a restart at 10:30', async () => {
    const f = fake({ [KEYS.lastCheck]: T10, [KEYS.stage]: 'stable' });
    f.checkAnswer = async () => INFO;
    f.downloadAnswer = async () => Promise.reject('Signature verification failed: the signature does not match the file');
    const p = new UpdatePolicy(f);
    expect(await p.checkAndDownloadUpdate()).toBeNull();
    expect(f.store.get(KEYS.lastSignatureFailure)).toBe(T10);
    expect(p.snapshot().signatureThrottleUntil).toBe(T10 + 3_600_000);
    expect(p.snapshot().updateInfo).toEqual(INFO); // the build stays known ("available")
    p.stop();

    vi.setSystemTime(T10 + 30 * 60_000);
    const again = new UpdatePolicy(f);
    await again.start();
    expect(again.snapshot().signatureThrottleUntil).toBe(T10 + 3_600_000);
    expect(await again.checkAndDownloadUpdate()).toBeNull();
    expect(console.log).toHaveBeenCalledWith('Update check throttled after signature failure');
    expect(f.check).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(30 * 60_000 + 1);
    expect(again.snapshot().signatureThrottleUntil).toBe(0);
    again.stop();
  });

  it('on beta: no throttle', async () => {
    const f = fake({ [KEYS.lastCheck]: T10, [KEYS.stage]: 'beta' });
    f.checkAnswer = async () => INFO;
    f.downloadAnswer = async () => Promise.reject(new Error('signature verification failed'));
    const p = new UpdatePolicy(f);
    await p.checkAndDownloadUpdate();
    expect(p.snapshot().signatureThrottleUntil).toBe(0);
    expect(f.store.has(KEYS.lastSignatureFailure)).toBe(false);
  });
});

describe('install', () => {
  async function ready(f: Fake): Promise<UpdatePolicy> {
    f.checkAnswer = async () => INFO;
    const p = new UpdatePolicy(f);
    await p.checkAndDownloadUpdate();
    return p;
  }

  it('Cancel leaves the engine running and the build ready', async () => {
    const f = fake({ [KEYS.lastCheck]: T10 });
    const p = await ready(f);
    f.confirmAnswer = false;
    expect(await p.installDownloadedUpdate()).toBe(false);
    expect(f.stopEngine).not.toHaveBeenCalled();
    expect(p.snapshot().downloadComplete).toBe(true);
  });

  it('stops, waits 2 s, writes the marker just before installing, then restarts', async () => {
    const f = fake({ [KEYS.lastCheck]: T10 });
    const p = await ready(f);
    const done = p.installDownloadedUpdate();
    await vi.advanceTimersByTimeAsync(2_000);
    await done;
    expect(f.calls.slice(-4)).toEqual([
      'stop at 0',
      'marker at 2000',
      `install marker=${JSON.stringify({ at: T10 + 2000 })}`,
      'restart',
    ]);
  });

  it('a failed install deletes the marker and restarts nothing', async () => {
    const f = fake({ [KEYS.lastCheck]: T10 });
    const p = await ready(f);
    f.installAnswer = async () => Promise.reject('cannot start the installer');
    const done = p.installDownloadedUpdate();
    const failure = expect(done).rejects.toBe('cannot start the installer');
    await vi.advanceTimersByTimeAsync(2_000);
    await failure;
    expect(f.store.has(KEYS.marker)).toBe(false);
    expect(f.restart).not.toHaveBeenCalled();
  });
});

/** A promise with its resolve and reject at hand (Chromium 102 has no Promise.withResolvers). */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('run token', () => {
  const NEW: UpdateInfo = { ...INFO, rid: 6, version: '1.6.0' };

  it('a stage change during a download starts a new cycle; the old one is dropped and its bytes closed', async () => {
    const f = fake({ [KEYS.lastCheck]: T10 - 8 * 24 * 3_600_000, [KEYS.stage]: 'stable' });
    const firstDownload = deferred<number>();
    let checks = 0;
    f.checkAnswer = async () => (++checks === 1 ? INFO : NEW);
    f.downloadAnswer = (onEvent) => {
      if (checks === 1) {
        onEvent({ event: 'Started', data: { contentLength: 100 } });
        return firstDownload.promise.then((rid) => {
          onEvent({ event: 'Progress', data: { chunkLength: 100 } }); // late progress of the dropped cycle
          return rid;
        });
      }
      return Promise.resolve(22);
    };
    const p = new UpdatePolicy(f);
    const started = p.start(); // its first pass waits for the download
    await vi.advanceTimersByTimeAsync(0);
    expect(phase_of(p.snapshot())).toBe('downloading');

    // The user picks "dev" 20 minutes after the last check: due at once.
    f.store.set(KEYS.lastCheck, T10 - 20 * 60_000);
    f.store.set(KEYS.stage, 'dev');
    await p.triggerImmediateCheck();
    expect(f.check).toHaveBeenCalledTimes(2);
    expect(phase_of(p.snapshot())).toBe('ready');
    expect(p.snapshot().updateInfo).toEqual(NEW);

    // The first download ends late: nothing of it reaches the state, its bytes are freed.
    firstDownload.resolve(21);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.close).toHaveBeenCalledWith(21);
    expect(f.close).toHaveBeenCalledWith(INFO.rid);
    expect(p.snapshot().updateInfo).toEqual(NEW);
    expect(p.snapshot().downloadProgress).toBe(0);
    expect(phase_of(p.snapshot())).toBe('ready');

    // And the install uses the second download's bytes.
    const done = p.installDownloadedUpdate();
    await vi.advanceTimersByTimeAsync(2_000);
    await done;
    expect(f.install).toHaveBeenCalledWith(NEW.rid, 22);
    await started;
    p.stop();
  });

  it('a stage change after a finished download closes the dropped bytes and checks again', async () => {
    const f = fake({ [KEYS.lastCheck]: T10 });
    f.checkAnswer = async () => INFO;
    f.downloadAnswer = async () => 31;
    const p = new UpdatePolicy(f);
    await p.checkAndDownloadUpdate();
    expect(phase_of(p.snapshot())).toBe('ready');
    f.store.set(KEYS.lastCheck, 0);
    f.checkAnswer = async () => null;
    await p.triggerImmediateCheck();
    expect(f.close).toHaveBeenCalledWith(31);
    expect(phase_of(p.snapshot())).toBe('idle');
    // The loop is not stuck: later cycles run.
    f.store.set(KEYS.lastCheck, 0);
    f.checkAnswer = async () => INFO;
    f.downloadAnswer = async () => 32;
    expect(await p.checkAndDownloadUpdate()).toEqual(INFO);
    expect(phase_of(p.snapshot())).toBe('ready');
  });

  it('a failing store or check never rejects start or triggerImmediateCheck', async () => {
    const f = fake();
    f.readSetting = async () => Promise.reject(new Error('store gone'));
    const p = new UpdatePolicy(f);
    await expect(p.start()).resolves.toBeUndefined();
    await expect(p.triggerImmediateCheck()).resolves.toBeUndefined();
    p.stop();
  });

  it('start after stop runs the loop again (StrictMode mounts twice)', async () => {
    const f = fake({ [KEYS.stage]: 'dev' });
    const p = new UpdatePolicy(f);
    const first = p.start();
    p.stop();
    const second = p.start();
    await Promise.all([first, second]);
    expect(f.check).toHaveBeenCalledTimes(1);
    // The loop goes on after the interval of "dev" (15 minutes).
    await vi.advanceTimersByTimeAsync(16 * 60_000);
    expect(f.check).toHaveBeenCalledTimes(2);
    p.stop();
    await vi.advanceTimersByTimeAsync(60 * 60_000);
    expect(f.check).toHaveBeenCalledTimes(2);
  });

  it('runs one install sequence at a time', async () => {
    const f = fake({ [KEYS.lastCheck]: T10 });
    f.checkAnswer = async () => INFO;
    const p = new UpdatePolicy(f);
    await p.checkAndDownloadUpdate();
    const confirm = deferred<boolean>();
    f.confirm = vi.fn(() => confirm.promise);
    const first = p.installDownloadedUpdate();
    expect(p.snapshot().installing).toBe(true);
    expect(await p.installDownloadedUpdate()).toBe(false);
    confirm.resolve(true);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(await first).toBe(true);
    expect(f.confirm).toHaveBeenCalledTimes(1);
    expect(f.install).toHaveBeenCalledTimes(1);
    expect(p.snapshot().installing).toBe(false);
  });
});
