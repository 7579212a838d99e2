/**
 * What the home screen costs at rest: no animation that runs for ever, nothing polled or streamed
 * while the main window is hidden (and everything read again at once when it shows), no drawing
 * for a traffic sample that changes nothing.
 */
import { act, cleanup, render } from '@testing-library/react';
import { Profiler } from 'react';
import { mutate, SWRConfig } from 'swr';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EngineStateContext } from '../../engine/engine-state';
import { useTrafficStream } from '../../engine/use-control-streams';
import { FakeHttpStreams } from '../../test-support/http-streams';
import { fakePage } from '../../test-support/page';
import type { EngineState } from '../../bridge';
import type { FakeHost } from '../../bridge/fake-host';
import HomeScreen from './HomeScreen';
import { NodePicker } from './NodePicker';
import { reset_subscription_db_for_tests } from '../../test-support/page-reset';
import { POLLED_VALUES } from '../../utils/polled-values';

const gate = vi.hoisted(() => ({ answer: undefined as undefined | ((open: boolean) => void) }));
vi.mock('./delay-gate', () => ({
  delay_gate: () =>
    new Promise<boolean>((resolve) => {
      gate.answer = resolve;
    }),
}));

let visibility: DocumentVisibilityState = 'visible';

function setVisibility(v: DocumentVisibilityState) {
  visibility = v;
  act(() => {
    document.dispatchEvent(new Event('visibilitychange'));
  });
}

beforeEach(() => {
  visibility = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(async () => {
  cleanup();
  gate.answer = undefined;
  // Back to the document's own property.
  delete (document as { visibilityState?: unknown }).visibilityState;
  await mutate(() => true, undefined, { revalidate: false });
});

/** The control interface, answered by path; each request counted (the node group as one call of the host). */
function controlHost(host: FakeHost, bodies: Record<string, string>) {
  const paths: string[] = [];
  const urls = new Map<number, string>();
  host.handle('read_node_group', () => {
    paths.push('/proxies/ExitGateway');
    return { showProtocol: false, group: bodies['/proxies/ExitGateway'] ?? '{}', proxies: null };
  });
  host
    .handle('plugin:http|fetch', ({ clientConfig }) => {
      const rid = urls.size + 1;
      urls.set(rid, clientConfig.url);
      paths.push(new URL(clientConfig.url).pathname);
      return rid;
    })
    .handle('plugin:http|fetch_send', ({ rid }) => ({ status: 200, statusText: 'OK', url: urls.get(rid) ?? '', headers: [], rid }))
    .handle('plugin:http|fetch_read_body', (args: Record<string, unknown>) => {
      const path = new URL(urls.get(args.rid as number) as string).pathname;
      return bodies[path] ?? '{}';
    });
  return paths;
}

/** A page whose host answers what the home screen asks besides the control interface; the database never opens. */
function homePage() {
  const page = fakePage();
  reset_subscription_db_for_tests();
  page.host.handle('plugin:sql|load', () => new Promise(() => undefined));
  page.host.handle('ping_google', () => false);
  page.host.handle('check_captive_portal_status', () => 0);
  return page;
}

const RUNNING: EngineState = { kind: 'running', epoch: 2, since: 0, mode: 'mixed' };

function homeScreen(state: EngineState) {
  return (
    <SWRConfig value={{ dedupingInterval: 0, provider: () => new Map() }}>
      <EngineStateContext.Provider value={state}>
        <HomeScreen />
      </EngineStateContext.Provider>
    </SWRConfig>
  );
}

const GROUP = { '/proxies/ExitGateway': JSON.stringify({ all: ['auto', 'hk'], now: 'hk' }) };
const sleep = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));

function dots(): Element[] {
  return [...document.querySelectorAll('[data-delay="pending"] .tavrix-spinner-dots')];
}

describe('delay dots', () => {
  it('move while the delay check runs, and stay still once it gave up', async () => {
    const page = fakePage();
    controlHost(page.host, GROUP);
    render(
      <SWRConfig value={{ dedupingInterval: 0, provider: () => new Map() }}>
        <NodePicker running />
      </SWRConfig>,
    );
    await vi.waitFor(() => expect(dots()).toHaveLength(1));
    expect(dots()[0]?.classList.contains('tavrix-spinner-still')).toBe(false);
    expect(gate.answer).toBeDefined();
    await act(async () => gate.answer?.(false));
    await vi.waitFor(() => expect(dots()[0]?.classList.contains('tavrix-spinner-still')).toBe(true));
    // The three dots are still there: delays are still not shown.
    expect(dots()[0]?.querySelectorAll('span')).toHaveLength(3);
    expect(document.querySelector('[data-delay="pending"]')?.getAttribute('data-gate')).toBe('gave-up');
  });

  it('the still dots have no animation in the style sheet', () => {
    const proc = (globalThis as unknown as { process: { cwd(): string; getBuiltinModule(n: string): unknown } }).process;
    const fs = proc.getBuiltinModule('node:fs') as { readFileSync(p: string, e: 'utf8'): string };
    const css = fs.readFileSync(`${proc.cwd()}/src/style/tavrix.css`, 'utf8');
    expect(css).toMatch(/\.tavrix-spinner\.tavrix-spinner-dots\.tavrix-spinner-still > span \{\s*animation: none;/);
  });

  it('a node group that cannot be read rests its loading dot', async () => {
    const page = fakePage();
    page.host.handle('plugin:http|fetch', () => {
      throw 'connection refused';
    });
    render(
      <SWRConfig value={{ dedupingInterval: 0, shouldRetryOnError: false, provider: () => new Map() }}>
        <NodePicker running />
      </SWRConfig>,
    );
    const dot = () => document.querySelector('[data-node-picker="loading"] .tavrix-home-dot');
    expect(dot()?.classList.contains('tavrix-dot-pulse')).toBe(true);
    await vi.waitFor(() => expect(dot()?.classList.contains('tavrix-dot-pulse')).toBe(false));
  });
});

describe('hidden main window', { timeout: 20_000 }, () => {
  it('pauses the node group poll and reads it again at once on show', async () => {
    const page = fakePage();
    const paths = controlHost(page.host, GROUP);
    const groupReads = () => paths.filter((p) => p === '/proxies/ExitGateway').length;
    render(
      <SWRConfig value={{ dedupingInterval: 0, provider: () => new Map() }}>
        <NodePicker running />
      </SWRConfig>,
    );
    await vi.waitFor(() => expect(document.querySelector('[data-node-picker="list"]')).not.toBeNull());
    await sleep(1_300);
    expect(groupReads()).toBeGreaterThanOrEqual(2);
    setVisibility('hidden');
    await sleep(50);
    const whileHidden = groupReads();
    await sleep(2_500);
    expect(groupReads()).toBe(whileHidden);
    setVisibility('visible');
    // Read at once, not a poll interval later.
    await vi.waitFor(() => expect(groupReads()).toBe(whileHidden + 1), { timeout: 300 });
  });

  it('closes the traffic stream while hidden and opens it again when shown; the rates stay', async () => {
    const page = homePage();
    const http = new FakeHttpStreams().install(page.host);
    render(homeScreen(RUNNING));
    await vi.waitFor(() => expect(http.opened('/traffic')).toHaveLength(1));
    act(() => http.push('/traffic', '{"up":2048,"down":1024}\n'));
    await vi.waitFor(() => expect(document.querySelector('[data-rate="up"]')?.textContent).toBe('↑ 2.0 KB/s'));
    const captiveChecks = () => page.host.callsOf('check_captive_portal_status').length;

    setVisibility('hidden');
    await vi.waitFor(() => expect(http.opened('/traffic')[0]?.closed).toBe(true));
    const captiveHidden = captiveChecks();
    await sleep(200);
    expect(http.opened('/traffic')).toHaveLength(1);
    expect(captiveChecks()).toBe(captiveHidden);

    setVisibility('visible');
    await vi.waitFor(() => expect(http.opened('/traffic')).toHaveLength(2), { timeout: 300 });
    await vi.waitFor(() => expect(captiveChecks()).toBe(captiveHidden + 1), { timeout: 300 });
    // Until the first new sample the last one stays.
    expect(document.querySelector('[data-rate="up"]')?.textContent).toBe('↑ 2.0 KB/s');
    act(() => http.push('/traffic', '{"up":0,"down":0}\n'));
    await vi.waitFor(() => expect(document.querySelector('[data-rate="up"]')?.textContent).toBe('↑ 0.0 B/s'));
  });

  it('opens the traffic stream again after a reload of the running engine', async () => {
    const page = homePage();
    const http = new FakeHttpStreams().install(page.host);
    const view = render(homeScreen(RUNNING));
    await vi.waitFor(() => expect(http.opened('/traffic')).toHaveLength(1));

    // A reload that the page hears of: the new run reports itself and the stream follows it at once.
    view.rerender(homeScreen({ kind: 'running', epoch: 5, since: 1_000, mode: 'mixed' }));
    await vi.waitFor(() => expect(http.opened('/traffic')).toHaveLength(2), { timeout: 300 });
    expect(http.opened('/traffic')[0]?.closed).toBe(true);
    act(() => http.push('/traffic', '{"up":4096,"down":2097152}\n'));
    await vi.waitFor(() => expect(document.querySelector('[data-rate="down"]')?.textContent).toBe('↓ 2.0 MB/s'));

    // The engine's end of the stream (a restart under the same run): opened again after the pause.
    act(() => http.end('/traffic'));
    await vi.waitFor(() => expect(http.opened('/traffic')).toHaveLength(3), { timeout: 4_000 });
    act(() => http.push('/traffic', '{"up":0,"down":1024}\n'));
    await vi.waitFor(() => expect(document.querySelector('[data-rate="down"]')?.textContent).toBe('↓ 1.0 KB/s'));
  });
});

describe('traffic samples', () => {
  it('a sample equal to the one shown draws nothing again', async () => {
    const page = fakePage();
    const http = new FakeHttpStreams().install(page.host);
    let commits = 0;
    function Rates() {
      const s = useTrafficStream(true);
      return (
        <span data-rates>
          {s.upload}/{s.download}
        </span>
      );
    }
    render(
      <Profiler id="rates" onRender={() => (commits += 1)}>
        <Rates />
      </Profiler>,
    );
    await vi.waitFor(() => expect(http.opened('/traffic')).toHaveLength(1));
    act(() => http.push('/traffic', '{"up":5,"down":7}\n'));
    await vi.waitFor(() => expect(document.querySelector('[data-rates]')?.textContent).toBe('5/7'));
    const drawn = commits;
    for (let i = 0; i < 5; i++) {
      act(() => http.push('/traffic', '{"up":5,"down":7}\n'));
      await sleep(5);
    }
    expect(commits).toBe(drawn);
    act(() => http.push('/traffic', '{"up":6,"down":7}\n'));
    await vi.waitFor(() => expect(document.querySelector('[data-rates]')?.textContent).toBe('6/7'));
    expect(commits).toBe(drawn + 1);
  });
});

// A home page whose engine answers the node group reads (their paths kept) and the VPN check
// (counted).
function connectedPage() {
  const page = homePage();
  const paths = controlHost(page.host, GROUP);
  new FakeHttpStreams().install(page.host);
  let pings = 0;
  page.host.handle('ping_google', () => {
    pings += 1;
    return true;
  });
  return { paths, pings: () => pings };
}

describe('polls at rest', { timeout: 20_000 }, () => {
  it('a poll whose answer did not change draws nothing', async () => {
    const { paths, pings } = connectedPage();
    let commits = 0;
    render(
      <Profiler id="home" onRender={() => (commits += 1)}>
        {homeScreen(RUNNING)}
      </Profiler>,
    );
    await vi.waitFor(() => expect(document.querySelector('[data-node-picker="list"]')).not.toBeNull());
    // The first check's answer, not its loading state.
    await vi.waitFor(() => expect(document.querySelector('[data-net-indicator="vpn"]')?.getAttribute('data-tone')).toBe('normal'));
    // Past the first answers' own follow-ups (the indicator's fade switched on after two frames,
    // the first delay results): on a loaded machine they can take longer than a poll's period, so
    // wait for a stretch without drawing that is shorter than one.
    const until = Date.now() + 5_000;
    for (let quiet = 0, last = commits; quiet < 2 && Date.now() < until; ) {
      await sleep(200);
      quiet = commits === last ? quiet + 1 : 0;
      last = commits;
    }
    const drawn = commits;
    const reads = paths.length;
    const pinged = pings();
    // Two ticks of the one-second polls (node group, VPN check), each answering as before.
    await sleep(2_300);
    expect(paths.length - reads).toBeGreaterThanOrEqual(2);
    expect(pings() - pinged).toBeGreaterThanOrEqual(2);
    expect(commits).toBe(drawn);
  });
});

describe('timers at rest', { timeout: 20_000 }, () => {
  it('the polls of one period wake the page once a tick, with no timer of their own', async () => {
    const { paths, pings } = connectedPage();
    const timers: number[] = [];
    const realSetTimeout = window.setTimeout.bind(window);
    const spy = vi.spyOn(window, 'setTimeout').mockImplementation(((fn: () => void, ms?: number) => {
      timers.push(ms ?? 0);
      return realSetTimeout(fn, ms);
    }) as typeof window.setTimeout);
    try {
      render(homeScreen(RUNNING));
      await vi.waitFor(() => expect(document.querySelector('[data-node-picker="list"]')).not.toBeNull());
      await vi.waitFor(() => expect(document.querySelector('[data-net-indicator="vpn"]')?.getAttribute('data-tone')).toBe('normal'));
      const from = timers.length;
      const reads = paths.filter((p) => p === '/proxies/ExitGateway').length;
      const pinged = pings();
      await sleep(3_300);
      const groupReads = paths.filter((p) => p === '/proxies/ExitGateway').length - reads;
      expect(groupReads).toBeGreaterThanOrEqual(3);
      expect(pings() - pinged).toBeGreaterThanOrEqual(3);
      // One timer a second for both reads (a timer each, or one to end each read's sharing
      // window, would make six or more); the delay test's own time limit (10 s) is not counted.
      const ticks = timers.slice(from).filter((ms) => ms >= 100 && ms <= 5_000);
      expect(ticks.length).toBeLessThanOrEqual(4);
    } finally {
      spy.mockRestore();
    }
  });
});

describe('one-second polls', { timeout: 20_000 }, () => {
  it('read the node group and check the VPN once a second under the polling settings of the page', async () => {
    const { paths, pings } = connectedPage();
    render(
      <SWRConfig value={{ ...POLLED_VALUES, provider: () => new Map() }}>
        <EngineStateContext.Provider value={RUNNING}>
          <HomeScreen />
        </EngineStateContext.Provider>
      </SWRConfig>,
    );
    await vi.waitFor(() => expect(document.querySelector('[data-node-picker="list"]')).not.toBeNull());
    const reads = paths.filter((p) => p === '/proxies/ExitGateway').length;
    const pinged = pings();
    // Some slack for a loaded machine: each tick comes a second after the last read's answer.
    await sleep(3_600);
    // Three ticks each (a two-second de-duplication would leave one or two).
    expect(paths.filter((p) => p === '/proxies/ExitGateway').length - reads).toBeGreaterThanOrEqual(3);
    expect(pings() - pinged).toBeGreaterThanOrEqual(3);
  });
});

describe('engine down', () => {
  it('the home screen keeps no one-second timer while the engine does not run', async () => {
    const page = homePage();
    controlHost(page.host, GROUP);
    new FakeHttpStreams().install(page.host);
    const ticks: number[] = [];
    const realSetTimeout = window.setTimeout.bind(window);
    const spy = vi.spyOn(window, 'setTimeout').mockImplementation(((fn: () => void, ms?: number) => {
      ticks.push(ms ?? 0);
      return realSetTimeout(fn, ms);
    }) as typeof window.setTimeout);
    try {
      // Timers of a second or less (the page clock's ticks), not the zero-delay ones of the drawing.
      const secondTimers = () => ticks.filter((ms) => ms >= 100 && ms <= 1000);
      const { rerender } = render(homeScreen({ kind: 'idle', epoch: 1 }));
      await sleep(2_300);
      expect(secondTimers()).toEqual([]);
      // The same screen once the engine runs does poll every second (the node group, the VPN check).
      rerender(homeScreen(RUNNING));
      await vi.waitFor(() => expect(secondTimers().length).toBeGreaterThanOrEqual(2), { timeout: 2_500 });
    } finally {
      spy.mockRestore();
    }
  });
});
