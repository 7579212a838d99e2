import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { manualTime } from '../test-support/manual-time';
import { createClock } from './page-clock';
import { createPollStore, usePolled, type PollOptions, type PollStore } from './polled';

afterEach(cleanup);

/** A store on a hand-driven clock, and a read whose answers the test sets; reads are counted. */
function setup() {
  const time = manualTime();
  const store = createPollStore(createClock(time.deps), time.deps.now);
  const source = {
    reads: 0,
    answer: 'a' as string | Error,
    read: async (): Promise<string> => {
      source.reads += 1;
      if (source.answer instanceof Error) throw source.answer;
      return source.answer;
    },
  };
  // Moves the time on in steps of 100 ms, letting the answers of the reads started arrive
  // between them, as between the page's timer tasks.
  const advance = async (ms: number) => {
    for (let left = ms; ; left -= 100) {
      await act(async () => {
        time.advance(Math.max(0, Math.min(100, left)));
        for (let i = 0; i < 5; i += 1) await Promise.resolve();
      });
      if (left <= 100) break;
    }
  };
  return { time, store, source, advance };
}

function Value(props: {
  store: PollStore;
  read: () => Promise<string>;
  options: Partial<PollOptions>;
  name?: string;
  valueKey?: string;
  onRefresh?: (r: () => Promise<void>) => void;
}) {
  const { data, error, refresh } = usePolled(props.valueKey ?? 'value', props.read, { every: 1000, active: true, ...props.options }, props.store);
  props.onRefresh?.(refresh);
  return (
    <span data-value={props.name ?? 'one'} data-failed={error !== undefined}>
      {data ?? 'none'}
    </span>
  );
}

const shown = (name = 'one') => document.querySelector(`[data-value="${name}"]`);

describe('polled values', () => {
  it('components showing one key share one read a tick', async () => {
    const { store, source, advance } = setup();
    render(
      <>
        <Value store={store} read={source.read} options={{ dedupeMs: 1000 }} name="card" />
        <Value store={store} read={source.read} options={{ dedupeMs: 1000 }} name="entry" />
      </>,
    );
    await advance(0);
    expect(source.reads).toBe(1);
    expect(shown('card')?.textContent).toBe('a');
    expect(shown('entry')?.textContent).toBe('a');
    await advance(3_000);
    expect(source.reads).toBe(4);
  });

  it('a failed read keeps the value shown and waits before the ticks read again; a refresh reads at once', async () => {
    const { store, source, advance } = setup();
    const errors: unknown[] = [];
    let refresh: (() => Promise<void>) | undefined;
    render(<Value store={store} read={source.read} options={{ onError: (e) => errors.push(e) }} onRefresh={(r) => (refresh = r)} />);
    await advance(0);
    source.answer = new Error('refused');
    await advance(1_000);
    expect(errors).toHaveLength(1);
    expect(shown()?.textContent).toBe('a');
    expect(shown()?.getAttribute('data-failed')).toBe('true');
    // Five seconds after the first failure, ten after the second.
    await advance(4_000);
    expect(source.reads).toBe(2);
    await advance(1_000);
    expect(source.reads).toBe(3);
    await advance(9_000);
    expect(source.reads).toBe(3);
    source.answer = 'b';
    await act(async () => refresh?.());
    expect(source.reads).toBe(4);
    expect(shown()?.textContent).toBe('b');
    expect(shown()?.getAttribute('data-failed')).toBe('false');
  });

  it('reads again on window focus, at most once in five seconds, only where asked', async () => {
    const { store, source, advance } = setup();
    let otherReads = 0;
    const other = async () => {
      otherReads += 1;
      return 'b';
    };
    const focus = () => act(() => void window.dispatchEvent(new Event('focus')));
    render(
      <>
        <Value store={store} read={source.read} options={{ every: 5000, onFocus: true }} />
        <Value store={store} read={other} options={{ every: 5000 }} name="other" valueKey="other" />
      </>,
    );
    await advance(5_000);
    expect([source.reads, otherReads]).toEqual([2, 2]);
    focus();
    focus();
    await advance(0);
    expect([source.reads, otherReads]).toEqual([3, 2]);
    await advance(4_000);
    focus();
    await advance(0);
    expect([source.reads, otherReads]).toEqual([3, 2]);
  });

  it('paused while not active and read at once when active again; gone with its last component', async () => {
    const { time, store, source, advance } = setup();
    const view = render(<Value store={store} read={source.read} options={{}} />);
    await advance(2_000);
    expect(source.reads).toBe(3);
    view.rerender(<Value store={store} read={source.read} options={{ active: false }} />);
    await advance(5_000);
    expect(source.reads).toBe(3);
    expect(time.pending()).toBe(0);
    view.rerender(<Value store={store} read={source.read} options={{}} />);
    await advance(0);
    expect(source.reads).toBe(4);
    view.unmount();
    expect(time.pending()).toBe(0);
    expect(store.snapshot('value').data).toBeUndefined();
  });
});
