import { describe, expect, it, vi } from 'vitest';
import type { EngineState } from '../bridge';
import { fakePage } from '../test-support/page';
import { EngineStateFollower, FailureDialog } from './engine-state-follower';

/** A promise the test settles by hand, to order the snapshot against events. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const idle = (epoch: number): EngineState => ({ kind: 'idle', epoch });
const running = (epoch: number): EngineState => ({ kind: 'running', since: 1, epoch, mode: 'mixed' });
const failed = (epoch: number, reason = 'boom'): EngineState => ({ kind: 'failed', reason, at: 1, epoch });

describe('engine-state follower: epoch rule', () => {
  // Each case: the snapshot get_engine_state answers (after the events), the events in order,
  // and the value the follower must hold at the end.
  const cases: { name: string; snapshot: unknown; events: unknown[]; want: unknown }[] = [
    { name: 'nothing reported keeps the default idle with epoch 0', snapshot: { kind: 'idle' }, events: [], want: idle(0) },
    { name: 'a first snapshot with epoch 0 is applied', snapshot: { ...running(0) }, events: [], want: running(0) },
    { name: 'events in order are applied', snapshot: idle(0), events: [idle(1), running(2)], want: running(2) },
    { name: 'an equal epoch is ignored even with another kind', snapshot: idle(0), events: [running(3), idle(3)], want: running(3) },
    { name: 'a smaller epoch never moves the value back', snapshot: idle(0), events: [running(5), idle(4)], want: running(5) },
    { name: 'an epoch as a string is ignored', snapshot: idle(0), events: [{ kind: 'running', epoch: '9' }], want: idle(0) },
    { name: 'an event without payload is ignored', snapshot: idle(0), events: [null, running(1)], want: running(1) },
    { name: 'a snapshot older than an event is dropped', snapshot: idle(2), events: [running(7)], want: running(7) },
    { name: 'a snapshot newer than the events wins', snapshot: idle(8), events: [running(7)], want: idle(8) },
    {
      name: 'failed, cleared, failed again: every report applies',
      snapshot: idle(0),
      events: [failed(1, 'a'), idle(2), failed(3, 'b')],
      want: failed(3, 'b'),
    },
  ];

  it.each(cases)('$name', async ({ snapshot, events, want }) => {
    const { host } = fakePage();
    const gate = deferred<unknown>();
    host.handle('get_engine_state', () => gate.promise as Promise<EngineState>);
    const seen: EngineState[] = [];
    const follower = new EngineStateFollower((s) => seen.push(s));
    const started = follower.start();
    await vi.waitFor(() => expect(host.callsOf('get_engine_state')).toHaveLength(1));
    for (const e of events) host.emit('engine-state', e);
    gate.resolve(snapshot);
    await started;
    expect(follower.current()).toEqual(want);
    // Every applied value had a strictly greater epoch than the one before.
    const epochs = seen.map((s) => s.epoch);
    expect(epochs).toEqual([...epochs].sort((a, b) => a - b));
    expect(new Set(epochs).size).toBe(epochs.length);
    follower.stop();
  });

  it('subscribes before it reads the snapshot and unsubscribes on take-down', async () => {
    const { host } = fakePage();
    host.handle('get_engine_state', () => {
      expect(host.listenerCount('engine-state')).toBe(1);
      return idle(1);
    });
    const follower = new EngineStateFollower(() => undefined);
    await follower.start();
    follower.stop();
    expect(host.listenerCount('engine-state')).toBe(0);
    host.emit('engine-state', running(9));
    expect(follower.current()).toEqual(idle(1));
  });

  it('drops a snapshot that arrives after take-down', async () => {
    const { host } = fakePage();
    const gate = deferred<EngineState>();
    host.handle('get_engine_state', () => gate.promise);
    const onChange = vi.fn();
    const follower = new EngineStateFollower(onChange);
    const started = follower.start();
    await vi.waitFor(() => expect(host.callsOf('get_engine_state')).toHaveLength(1));
    follower.stop();
    gate.resolve(running(4));
    await started;
    expect(onChange).not.toHaveBeenCalled();
    expect(follower.current()).toEqual(idle(0));
  });

  it('logs a failed snapshot and keeps following events', async () => {
    const { host } = fakePage();
    host.handle('get_engine_state', () => {
      throw 'host gone';
    });
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const follower = new EngineStateFollower(() => undefined);
    await follower.start();
    expect(err).toHaveBeenCalledWith('[engine-state] get_engine_state failed:', 'host gone');
    host.emit('engine-state', running(1));
    await vi.waitFor(() => expect(follower.current()).toEqual(running(1)));
    follower.stop();
  });
});

describe('failure dialog', () => {
  it('shows each failed epoch once, then clears the failure; skips while an apply dialog shows', async () => {
    const { host } = fakePage();
    host.handle('plugin:dialog|message', () => null).handle('clear_engine_error', () => null);
    const dialog = new FailureDialog();

    await dialog.onState(failed(3, 'spawn failed: no file'), true);
    expect(host.callsOf('plugin:dialog|message')).toHaveLength(0);

    await dialog.onState(failed(3, 'spawn failed: no file'), false);
    await dialog.onState(failed(3, 'spawn failed: no file'), false);
    await dialog.onState(idle(4), false);
    await dialog.onState(failed(5, 'startup timeout'), false);

    expect(host.calls.map((c) => c.cmd).filter((c) => c !== 'plugin:store|load')).toEqual([
      'plugin:dialog|message',
      'clear_engine_error',
      'plugin:dialog|message',
      'clear_engine_error',
    ]);
    expect(host.callsOf('plugin:dialog|message').map((c) => c.args)).toEqual([
      { message: 'Connect failed: spawn failed: no file', title: 'Error', kind: 'error' },
      { message: 'Connect failed: startup timeout', title: 'Error', kind: 'error' },
    ]);
  });

  it('clears the failure only after the dialog is closed', async () => {
    const { host } = fakePage();
    const closed = deferred<null>();
    host.handle('plugin:dialog|message', () => closed.promise).handle('clear_engine_error', () => null);
    const shown = new FailureDialog().onState(failed(1), false);
    await vi.waitFor(() => expect(host.callsOf('plugin:dialog|message')).toHaveLength(1));
    expect(host.callsOf('clear_engine_error')).toHaveLength(0);
    closed.resolve(null);
    await shown;
    expect(host.callsOf('clear_engine_error')).toHaveLength(1);
  });
});
