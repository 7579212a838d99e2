import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { fakePage } from '../test-support/page';
import { useEngineStateFollower } from './use-engine-state-follower';

describe('engine-state follower in a component', () => {
  it('follows reports, shows a failure once after the apply dialog closes, and clears it', async () => {
    const { host } = fakePage();
    host
      .handle('get_engine_state', () => ({ kind: 'idle', epoch: 4 }))
      .handle('plugin:dialog|message', () => null)
      .handle('clear_engine_error', () => {
        host.emit('engine-state', { kind: 'idle', epoch: 7 });
        return null;
      });
    const { result, rerender, unmount } = renderHook(({ applying }) => useEngineStateFollower(applying), {
      initialProps: { applying: true },
    });
    await waitFor(() => expect(result.current).toEqual({ kind: 'idle', epoch: 4 }));

    act(() => host.emit('engine-state', { kind: 'failed', reason: 'startup timeout', at: 1, epoch: 6 }));
    await waitFor(() => expect(result.current.kind).toBe('failed'));
    expect(host.callsOf('plugin:dialog|message')).toHaveLength(0);

    rerender({ applying: false });
    await waitFor(() => expect(result.current).toEqual({ kind: 'idle', epoch: 7 }));
    expect(host.callsOf('plugin:dialog|message').map((c) => c.args.message)).toEqual(['Connect failed: startup timeout']);
    expect(host.callsOf('clear_engine_error')).toHaveLength(1);

    unmount();
    expect(host.listenerCount('engine-state')).toBe(0);
  });
});
