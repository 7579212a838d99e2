import { describe, expect, it, vi } from 'vitest';
import { emit, invoke, listen, OWN_COMMAND_NAMES, setTransport, type OwnCommands } from '.';
import { FakeHost } from './fake-host';
import { memoryTransport } from './transport-memory';
import { hostTransport, type HostShim } from './transport-host';

// Compile-time checks of the command table: `npm run typecheck` fails when one of them breaks.
type Exact<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
const everyOwnCommandListed: Exact<(typeof OWN_COMMAND_NAMES)[number], keyof OwnCommands> = true;
function typedCalls() {
  // @ts-expect-error a required argument record is missing
  void invoke('start');
  // @ts-expect-error the mode must be a ProxyMode name
  void invoke('start', { path: 'c.json', mode: 'tun' });
  // @ts-expect-error argument keys are camelCase
  void invoke('read_logs', { is_error: true });
  void invoke('prestart_check'); // the port is optional
  const answer: Promise<boolean> = invoke('is_running', { secret: 's' });
  // @ts-expect-error engine-state carries an EngineState
  void emit('engine-state', { kind: 'idle' });
  return answer;
}
void typedCalls;

describe('command table', () => {
  it('names the 31 own commands once each', () => {
    expect(everyOwnCommandListed).toBe(true);
    expect(new Set(OWN_COMMAND_NAMES).size).toBe(31);
  });
});

describe('in-memory transport', () => {
  it('answers from the handler table and fails with the error string', async () => {
    const host = new FakeHost()
      .handle('get_app_version', () => '1.2.3')
      .handle('open_directory', () => {
        throw 'Failed to open directory: denied';
      })
      .handle('get_lan_ip', () => {
        throw new Error('unknown');
      });
    setTransport(memoryTransport(host, 'main'));

    await expect(invoke('get_app_version')).resolves.toBe('1.2.3');
    await expect(invoke('open_directory', { path: '/x' })).rejects.toBe('Failed to open directory: denied');
    await expect(invoke('get_lan_ip')).rejects.toBe('unknown');
    await expect(invoke('version')).rejects.toBe('unknown command: version');
    expect(host.calls.map((c) => [c.windowLabel, c.cmd, c.args])).toEqual([
      ['main', 'get_app_version', {}],
      ['main', 'open_directory', { path: '/x' }],
      ['main', 'get_lan_ip', {}],
      ['main', 'version', {}],
    ]);
  });

  it('delivers an emitted event to every window until a listener stops', async () => {
    const host = new FakeHost();
    const main = memoryTransport(host, 'main');
    const log = memoryTransport(host, 'sing-box-log');
    const seenMain: unknown[] = [];
    const seenLog: unknown[] = [];
    const stopMain = await main.listen('tavrix:theme-change', (p) => seenMain.push(p));
    await log.listen('tavrix:theme-change', (p) => seenLog.push(p));

    await log.emit('tavrix:theme-change', 'dark');
    host.emit('deep_link_pending');
    await vi.waitFor(() => expect(seenMain).toEqual(['dark']));
    expect(seenLog).toEqual(['dark']);

    stopMain();
    await main.emit('tavrix:theme-change', 'light');
    await vi.waitFor(() => expect(seenLog).toEqual(['dark', 'light']));
    expect(seenMain).toEqual(['dark']);
  });
});

describe('host shim transport', () => {
  function fakeShim() {
    let connect!: () => void;
    const handlers = new Map<number, (e: { event: string; id: number; payload: unknown }) => void>();
    const shim: HostShim = {
      metadata: { windowLabel: 'sing-box-log' },
      ready: new Promise<void>((r) => (connect = r)),
      invoke: vi.fn(async (cmd: string) => `answer of ${cmd}`),
      listen: vi.fn(async (_event: string, h) => {
        handlers.set(7, h);
        return 7;
      }),
      unlisten: vi.fn(),
      emit: vi.fn(async () => undefined),
      emit_to: vi.fn(async () => undefined),
      transformCallback: vi.fn(() => 1),
    };
    return { shim, connect: () => connect(), handlers };
  }

  it('waits for the channel, passes missing payloads as null and unlistens by id', async () => {
    const { shim, connect, handlers } = fakeShim();
    setTransport(hostTransport(shim));
    const answer = invoke('get_app_version');
    const seen: unknown[] = [];
    const stopping = listen('status-changed', (p) => seen.push(p));
    await Promise.resolve();
    expect(shim.invoke).not.toHaveBeenCalled();

    connect();
    await expect(answer).resolves.toBe('answer of get_app_version');
    expect(shim.invoke).toHaveBeenCalledWith('get_app_version', {});
    const stop = await stopping;
    handlers.get(7)?.({ event: 'status-changed', id: 7, payload: undefined });
    expect(seen).toEqual([null]);
    stop();
    expect(shim.unlisten).toHaveBeenCalledWith('status-changed', 7);
  });
});
