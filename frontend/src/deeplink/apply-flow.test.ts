import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SubscriptionStoreError } from '../data/import';
import type { EngineState } from '../bridge';
import type { SyncCallbacks } from '../engine/engine-client';
import { ApplyFlow, build_error_text, DONE_CLOSE_MS, IMPORT_DELAY_MS, START_TIMEOUT_MS, type ApplyFlowDeps, type ApplyView } from './apply-flow';

const URL_A = 'https://a.test/sub';
const URL_B = 'https://b.test/sub';

/** A flow over recorded stand-ins; `imports` decides what each import of a URL gives. */
function flowWith(over: Partial<ApplyFlowDeps> = {}) {
  const log: string[] = [];
  let sync: SyncCallbacks | undefined;
  const deps: ApplyFlowDeps = {
    import_subscription: vi.fn(async (url: string, name?: string) => {
      log.push(`import ${url}${name ? ` as ${name}` : ''}`);
      return `id-${url.slice(8, 9)}`;
    }),
    select_subscription: vi.fn(async (id: string) => void log.push(`select ${id}`)),
    mark_list_stale: vi.fn(async () => void log.push('stale')),
    engine: {
      stop: vi.fn(async () => void log.push('stop')),
      syncConfig: vi.fn(async (cb: SyncCallbacks = {}) => {
        log.push('sync');
        sync = cb;
        return { written: true } as const;
      }),
      start: vi.fn(async () => void log.push('start')),
    },
    clear_engine_error: vi.fn(async () => void log.push('clear')),
    ...over,
  };
  const flow = new ApplyFlow(deps);
  const phases: string[] = [];
  flow.subscribe(() => {
    const v = flow.snapshot();
    if (phases[phases.length - 1] !== v.phase) phases.push(v.phase);
  });
  return { flow, deps, log, phases, sync: () => sync, view: (): ApplyView => flow.snapshot() };
}

const idle = (epoch: number): EngineState => ({ kind: 'idle', epoch });
const running = (epoch: number): EngineState => ({ kind: 'running', epoch, since: 1, mode: 'mixed' });
const failed = (epoch: number, reason: string): EngineState => ({ kind: 'failed', epoch, reason, at: 1 });

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

/** Lets the import step run to the start phase (or its end). */
async function pastImport() {
  await vi.advanceTimersByTimeAsync(IMPORT_DELAY_MS);
}

describe('apply with auto start', () => {
  it('imports, selects, stops, builds and starts; only a newer running state completes it', async () => {
    const t = flowWith();
    t.flow.on_engine_state(running(7));
    t.flow.request({ url: URL_A, autoStart: true });
    expect(t.view()).toMatchObject({ phase: 'init', stepIndex: 0, manual: false });
    await vi.advanceTimersByTimeAsync(IMPORT_DELAY_MS - 1);
    expect(t.log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.view()).toMatchObject({ phase: 'start', stepIndex: 2 });
    expect(t.log).toEqual([`import ${URL_A}`, 'select id-a', 'stale', 'stop', 'sync']);

    await t.sync()?.onSuccess?.();
    expect(t.log[t.log.length - 1]).toBe('start');
    // The old running state, the stop's own states and a repeat of an old epoch end nothing.
    for (const s of [running(7), { kind: 'stopping', epoch: 8, since: 1 } as EngineState, idle(9), running(6)]) t.flow.on_engine_state(s);
    expect(t.view().phase).toBe('start');

    t.flow.on_engine_state(running(11));
    expect(t.view()).toMatchObject({ phase: 'done', stepIndex: 3 });
    await vi.advanceTimersByTimeAsync(DONE_CLOSE_MS);
    expect(t.view()).toEqual({ phase: 'none', errorMessage: '', manual: false, stepIndex: 3 });
    expect(t.phases).toEqual(['init', 'import', 'start', 'done', 'none']);
  });

  it('a newer failed state ends it with the reason and clears the engine error', async () => {
    const t = flowWith();
    t.flow.on_engine_state(idle(3));
    t.flow.request({ url: URL_A, autoStart: true });
    await pastImport();
    t.flow.on_engine_state(failed(5, 'sing-box exited unexpectedly (code=1)'));
    expect(t.view()).toMatchObject({ phase: 'error', stepIndex: 2, errorMessage: 'sing-box exited unexpectedly (code=1)' });
    expect(t.log[t.log.length - 1]).toBe('clear');
    // The modal closes only by its button and stays closed afterwards.
    await vi.advanceTimersByTimeAsync(START_TIMEOUT_MS);
    expect(t.view().phase).toBe('error');
    t.flow.close();
    expect(t.view().phase).toBe('none');
  });

  it('gives up with "Connect failed" 45 s after starting without an answer', async () => {
    const t = flowWith();
    t.flow.request({ url: URL_A, autoStart: true });
    await pastImport();
    await vi.advanceTimersByTimeAsync(START_TIMEOUT_MS - 1);
    expect(t.view().phase).toBe('start');
    await vi.advanceTimersByTimeAsync(1);
    expect(t.view()).toMatchObject({ phase: 'error', stepIndex: 2, errorMessage: 'Connect failed' });
    // A late running state changes nothing any more.
    t.flow.on_engine_state(running(99));
    expect(t.view().phase).toBe('error');
  });

  it('a failed configuration build ends it with the build error', async () => {
    const t = flowWith();
    t.flow.request({ url: URL_A, autoStart: true });
    await pastImport();
    await t.sync()?.onError?.('template cache is not JSON');
    expect(t.view()).toMatchObject({ phase: 'error', errorMessage: 'template cache is not JSON' });
    expect(t.deps.engine.start).not.toHaveBeenCalled();
  });

  it('a stop that fails does not stop the apply', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const t = flowWith();
    (t.deps.engine.stop as ReturnType<typeof vi.fn>).mockRejectedValueOnce('not running');
    t.flow.request({ url: URL_A, autoStart: true });
    await pastImport();
    expect(t.view().phase).toBe('start');
  });
});

describe('apply failures before the start', () => {
  it.each([
    { name: 'the import wrote nothing', over: { import_subscription: async () => undefined }, message: /^Add config failed/ },
    {
      name: 'the selection could not be saved',
      over: { select_subscription: () => Promise.reject(new Error('store locked')) },
      message: /^Add config failed/,
    },
    {
      name: 'the database refused the fetched subscription',
      over: { import_subscription: () => Promise.reject(new SubscriptionStoreError('unable to open database file')) },
      message: /^The subscription could not be saved: unable to open database file$/,
    },
  ])('$name: the failure on the import step', async ({ over, message }) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const t = flowWith(over);
    t.flow.request({ url: URL_A, autoStart: true });
    await pastImport();
    expect(t.view()).toMatchObject({ phase: 'error', stepIndex: 1 });
    expect(t.view().errorMessage).toMatch(message);
    expect(t.deps.engine.syncConfig).not.toHaveBeenCalled();
  });
});

describe('apply from the add dialog', () => {
  it('imports under the typed name, leaves the selection and the engine alone, and waits for Close', async () => {
    const t = flowWith();
    t.flow.request({ url: URL_A, autoStart: false, name: 'Work' });
    expect(t.view().manual).toBe(true);
    await pastImport();
    expect(t.log).toEqual([`import ${URL_A} as Work`, 'stale']);
    expect(t.view()).toMatchObject({ phase: 'done', stepIndex: 3 });
    await vi.advanceTimersByTimeAsync(START_TIMEOUT_MS);
    expect(t.view().phase).toBe('done');
    t.flow.close();
    expect(t.view().phase).toBe('none');
  });

  it('Close does nothing while the flow still runs', () => {
    const t = flowWith();
    t.flow.request({ url: URL_A, autoStart: false });
    t.flow.close();
    expect(t.view().phase).toBe('init');
  });
});

describe('a second request while one is being handled', () => {
  it('starts over; the earlier import finishes but selects and connects nothing', async () => {
    let finishA: (id: string) => void = () => undefined;
    const t = flowWith();
    const importOf = t.deps.import_subscription as ReturnType<typeof vi.fn>;
    importOf.mockImplementationOnce((url: string) => {
      t.log.push(`import ${url}`);
      return new Promise<string>((r) => (finishA = r));
    });
    t.flow.request({ url: URL_A, autoStart: true });
    await pastImport();
    expect(t.view().phase).toBe('import');

    t.flow.request({ url: URL_B, autoStart: true });
    expect(t.view()).toMatchObject({ phase: 'init', stepIndex: 0 });
    finishA('id-a');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.view().phase).toBe('init');
    await pastImport();
    expect(t.log).toEqual([`import ${URL_A}`, `import ${URL_B}`, 'select id-b', 'stale', 'stop', 'sync']);
    expect(t.view().phase).toBe('start');
  });

  it('a request while the first is connecting cancels its time-out', async () => {
    const t = flowWith();
    t.flow.request({ url: URL_A, autoStart: true });
    await pastImport();
    await vi.advanceTimersByTimeAsync(START_TIMEOUT_MS - 1000);
    t.flow.request({ url: URL_B, autoStart: false });
    await pastImport();
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.view()).toMatchObject({ phase: 'done', manual: true });
  });
});

describe('the text of a failed build', () => {
  it.each([
    { err: 'config write failed: disk full', text: 'config write failed: disk full' },
    { err: '', text: 'Connect failed' },
    { err: new Error('subscription_config_missing'), text: 'Config data missing, please re-import this config' },
    { err: new Error('EACCES'), text: 'Connect failed' },
    { err: undefined, text: 'Connect failed' },
  ])('$err gives $text', ({ err, text }) => {
    expect(build_error_text(err)).toBe(text);
  });
});
