import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeHttpStreams } from '../../test-support/http-streams';
import { fakePage } from '../../test-support/page';
import LogWindow from '../LogWindow';
import { LogRing } from './log-rows';
import { useEffectiveConfig } from './use-effective-config';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const line = (type: string, payload: string) => `${JSON.stringify({ type, payload })}\n`;

function openLogWindow(config: () => string = () => '{"log":{"level":"info"}}') {
  const page = fakePage({ clash_api_secret_key: '00112233445566778899aabb' }, 'sing-box-log');
  const http = new FakeHttpStreams().install(page.host);
  page.host.handle('read_effective_config', config);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  const view = render(<LogWindow />);
  return { ...page, ...view, http };
}

const shownMessages = () => [...document.querySelectorAll('.tavrix-logrow-message')].map((e) => e.textContent);
const follow = () => document.querySelector('[data-log-follow]') as HTMLElement;

/** Gives the list the scroll metrics of a laid-out page: `content` px of rows in a `view` px window. */
function layOut(list: HTMLElement, content: number, view: number) {
  let top = 0;
  Object.defineProperty(list, 'scrollHeight', { configurable: true, get: () => content });
  Object.defineProperty(list, 'clientHeight', { configurable: true, get: () => view });
  Object.defineProperty(list, 'scrollTop', {
    configurable: true,
    get: () => top,
    set: (v: number) => (top = Math.max(0, Math.min(v, content - view))),
  });
  return {
    scrollTo(v: number) {
      top = v;
      fireEvent.scroll(list);
    },
    top: () => top,
  };
}

describe('log tab', { timeout: 30_000 }, () => {
  it('filters as plain text in any case and marks every occurrence with text nodes only', async () => {
    const { http } = openLogWindow();
    await waitFor(() => expect(http.opened('/logs')).toHaveLength(1));
    http.push('/logs', line('info', 'inbound started'), line('warn', 'Warn: slow <b>link</b>'), line('error', 'dial: warning warn'));
    await waitFor(() => expect(shownMessages()).toHaveLength(3));
    expect(document.querySelectorAll('.tavrix-logrow-time')[0]?.textContent).toMatch(/^\d\d:\d\d:\d\d$/);
    // The engine's text stays text.
    expect(document.querySelector('b')).toBeNull();

    const filter = document.querySelector('[data-log-filter]') as HTMLInputElement;
    fireEvent.change(filter, { target: { value: 'warn' } });
    await waitFor(() => expect(shownMessages()).toEqual(['[warn] Warn: slow <b>link</b>', '[error] dial: warning warn']));
    expect([...document.querySelectorAll('mark.tavrix-highlight')].map((m) => m.textContent)).toEqual(['warn', 'Warn', 'warn', 'warn']);

    fireEvent.change(filter, { target: { value: '[info' } });
    await waitFor(() => expect(shownMessages()).toEqual(['[info] inbound started']));
    expect([...document.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['[info']);

    fireEvent.change(filter, { target: { value: 'nothing (here' } });
    const note = await screen.findByText('No matching log records');
    expect(note.closest('[data-log-note]')?.getAttribute('data-log-note')).toBe('no-match');
    expect(screen.getByText('nothing (here')).toBeTruthy();

    fireEvent.change(filter, { target: { value: '' } });
    await waitFor(() => expect(shownMessages()).toHaveLength(3));
  });

  it('clear empties the list while rows keep arriving', async () => {
    const { http } = openLogWindow();
    await waitFor(() => expect(http.opened('/logs')).toHaveLength(1));
    expect(await screen.findByText('No log records')).toBeTruthy();
    http.push('/logs', line('info', 'one'), line('info', 'two'));
    await waitFor(() => expect(shownMessages()).toHaveLength(2));
    fireEvent.click(document.querySelector('[data-log-clear]') as HTMLElement);
    expect(await screen.findByText('No log records')).toBeTruthy();
    http.push('/logs', line('info', 'three'));
    await waitFor(() => expect(shownMessages()).toEqual(['[info] three']));
  });

  it('scrolling up stops the following, the toggle or the end of the list resumes it', async () => {
    const { http } = openLogWindow();
    await waitFor(() => expect(http.opened('/logs')).toHaveLength(1));
    http.push('/logs', line('info', 'first'));
    await waitFor(() => expect(shownMessages()).toHaveLength(1));
    const list = document.querySelector('[data-log-list]') as HTMLElement;
    const scroll = layOut(list, 1000, 200);
    expect(follow().dataset.active).toBe('true');

    scroll.scrollTo(300);
    await waitFor(() => expect(follow().dataset.active).toBe('false'));
    http.push('/logs', line('info', 'second'));
    await waitFor(() => expect(shownMessages()).toHaveLength(2));
    expect(scroll.top()).toBe(300);

    fireEvent.click(follow());
    await waitFor(() => expect(follow().dataset.active).toBe('true'));
    expect(scroll.top()).toBe(800);

    scroll.scrollTo(500);
    await waitFor(() => expect(follow().dataset.active).toBe('false'));
    // Within 5 px of the end counts as the end.
    scroll.scrollTo(796);
    await waitFor(() => expect(follow().dataset.active).toBe('true'));
  });

  it('keeps the newest 10,000 rows and puts only the rows in view into the page', async () => {
    const { http } = openLogWindow();
    await waitFor(() => expect(http.opened('/logs')).toHaveLength(1));
    let text = '';
    for (let i = 0; i < 10_050; i += 1) text += line('info', `row ${i}`);
    http.push('/logs', text);
    await waitFor(() => expect(document.querySelectorAll('.tavrix-logrow').length).toBeGreaterThan(0));
    const drawn = document.querySelectorAll('.tavrix-logrow').length;
    expect(drawn).toBeLessThan(100);
    const filter = document.querySelector('[data-log-filter]') as HTMLInputElement;
    // The newest row is kept; the 50 oldest ("row 0" to "row 49") are gone.
    fireEvent.change(filter, { target: { value: 'row 10049' } });
    await waitFor(() => expect(shownMessages()).toEqual(['[info] row 10049']));
    fireEvent.change(filter, { target: { value: 'row 49' } });
    await waitFor(() => expect(shownMessages()[0]).toBe('[info] row 490'));
    expect(shownMessages()).not.toContain('[info] row 49');
    fireEvent.change(filter, { target: { value: 'row 50' } });
    await waitFor(() => expect(shownMessages()[0]).toBe('[info] row 50'));
  });

  it('the ring drops the oldest rows past its capacity', () => {
    const ring = new LogRing(3);
    ring.push(['a', 'b', 'c', 'd', 'e'].map((m) => ({ type: 'info', payload: m, message: m, timestamp: '' })));
    expect(ring.toArray().map((r) => [r.message, r.seq])).toEqual([
      ['c', 2],
      ['d', 3],
      ['e', 4],
    ]);
    ring.clear();
    ring.push([{ type: 'info', payload: 'f', message: 'F', timestamp: '' }]);
    expect(ring.toArray().map((r) => [r.message, r.lower, r.seq])).toEqual([['F', 'f', 5]]);
  });

  it('shows the rates of the traffic stream', async () => {
    const { http } = openLogWindow();
    await waitFor(() => expect(http.opened('/traffic')).toHaveLength(1));
    expect(document.querySelector('[data-rate="up"]')?.textContent).toBe('0.0 B/s');
    http.push('/traffic', '{"up":1536,"down":5242880}\n');
    await waitFor(() => expect(document.querySelector('[data-rate="down"]')?.textContent).toBe('5.0 MB/s'));
    expect(document.querySelector('[data-rate="up"]')?.textContent).toBe('1.5 KB/s');
  });
});

describe('config tab', { timeout: 30_000 }, () => {
  it('reads every second while reads succeed and backs off from 5 s after failures', async () => {
    vi.useFakeTimers();
    let fail = false;
    const { host } = openLogWindow(() => {
      if (fail) throw 'failed to read config.json';
      return '{}';
    });
    const reads = () => host.callsOf('read_effective_config').length;
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(reads()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(reads()).toBe(2);
    fail = true;
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(reads()).toBe(3);
    // After the first failure the next read waits 5 s, after the second 10 s.
    await act(() => vi.advanceTimersByTimeAsync(4_900));
    expect(reads()).toBe(3);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(reads()).toBe(4);
    await act(() => vi.advanceTimersByTimeAsync(9_900));
    expect(reads()).toBe(4);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(reads()).toBe(5);
    fail = false;
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(reads()).toBe(6);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(reads()).toBe(7);
  });

  it('parses and draws a read only when its text differs from the last one', async () => {
    vi.useFakeTimers();
    const disk = { file: '{"log":{"level":"info"}}', fail: false };
    const page = fakePage({}, 'sing-box-log');
    page.host.handle('read_effective_config', () => {
      if (disk.fail) throw 'failed to read config.json';
      return disk.file;
    });
    const parse = vi.spyOn(JSON, 'parse');
    const parsed = () => parse.mock.calls.filter(([text]) => text === disk.file).length;
    let renders = 0;
    const { result } = renderHook(() => {
      renders += 1;
      return useEffectiveConfig();
    });
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(result.current).toEqual({ text: '{\n  "log": {\n    "level": "info"\n  }\n}' });
    const drawn = renders;
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(page.host.callsOf('read_effective_config')).toHaveLength(4);
    expect(parsed()).toBe(1);
    expect(renders).toBe(drawn);
    // A failure is shown; the same text afterwards clears it without a parse.
    disk.fail = true;
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(result.current.error).toBe('failed to read config.json');
    disk.fail = false;
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(result.current).toEqual({ text: '{\n  "log": {\n    "level": "info"\n  }\n}' });
    expect(parsed()).toBe(1);
    disk.file = '{"log":{"level":"warn"}}';
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(result.current.text).toContain('"warn"');
    expect(parsed()).toBe(1);
    parse.mockRestore();
  });

  it('shows the error view while there is no file and the text once there is', async () => {
    const disk: { file?: string } = {};
    const { host } = openLogWindow(() => {
      if (disk.file === undefined) throw 'failed to read config.json: No such file or directory (os error 2)';
      return disk.file;
    });
    fireEvent.click(await screen.findByText('Config viewer'));
    expect(await screen.findByText('Error loading config file')).toBeTruthy();
    expect(screen.getByText('failed to read config.json: No such file or directory (os error 2)')).toBeTruthy();
    disk.file = '{"inbounds":[{"type":"mixed"}]}';
    // Focus reads at once, whatever the pause after the failure.
    act(() => void window.dispatchEvent(new Event('focus')));
    await waitFor(() => expect(document.querySelector('[data-config-text]')?.textContent).toBe(JSON.stringify({ inbounds: [{ type: 'mixed' }] }, null, 2)));
    expect(document.querySelector('[data-config-error]')).toBeNull();
    expect(host.callsOf('read_effective_config').length).toBeGreaterThanOrEqual(2);
  });
});
