import { describe, expect, it, vi } from 'vitest';
import { fakePage } from '../test-support/page';
import { start_engine_listeners } from './engine-listeners';

describe('status-changed listener', () => {
  it.each([
    { name: 'exit code 1 with output', payload: { code: 1, signal: null }, out: 'FATAL bad config\n', err: '  ', dialog: 'Connect failed, please restart your computer if the issue persists\n\nFATAL bad config\n' },
    { name: 'exit code 1 with both outputs', payload: { code: 1, signal: null }, out: 'a', err: 'b', dialog: 'Connect failed, please restart your computer if the issue persists\n\na\n\nb' },
    { name: 'exit code 1 with empty buffers', payload: { code: 1, signal: null }, out: '', err: '', dialog: 'Connect failed, please restart your computer if the issue persists' },
    { name: 'exit code 0', payload: { code: 0, signal: null }, out: 'x', err: 'y', dialog: undefined },
    { name: 'no payload', payload: null, out: 'x', err: 'y', dialog: undefined },
  ])('$name', async ({ payload, out, err, dialog }) => {
    const { host } = fakePage();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    host
      .handle('read_logs', ({ isError }) => (isError ? err : out))
      .handle('plugin:dialog|message', () => null);
    const rebuilt = vi.fn();
    await start_engine_listeners(rebuilt);
    host.emit('status-changed', payload);
    await vi.waitFor(() => expect(rebuilt).toHaveBeenCalledOnce());
    expect(host.callsOf('plugin:dialog|message').map((c) => c.args)).toEqual(
      dialog === undefined ? [] : [{ message: dialog, title: 'Error', kind: 'error' }],
    );
  });
});

describe('backend-log listener', () => {
  it('errors go to the console as errors, other codes as ordinary lines, no payload is ignored', async () => {
    const { host } = fakePage();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    await start_engine_listeners();
    host.emit('backend-log', [1, 'clear system proxy failed: x']);
    host.emit('backend-log', [2, 'reload warning']);
    host.emit('backend-log', null);
    await vi.waitFor(() => expect(log).toHaveBeenCalledWith('backend-log', [2, 'reload warning']));
    expect(error).toHaveBeenCalledWith('backend-log', [1, 'clear system proxy failed: x']);
    expect(log).toHaveBeenCalledTimes(1);
  });
});
