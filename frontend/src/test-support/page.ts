import { FakeHost } from '../bridge/fake-host';
import { setTransport } from '../bridge';
import { memoryTransport } from '../bridge/transport-memory';
import { HostStore } from './host-store';

/** A host with a settings store, and this test's page connected to it as window `label`. */
export function fakePage(settings: Record<string, unknown> = {}, label = 'main') {
  const host = new FakeHost();
  const store = new HostStore(settings);
  store.install(host);
  host
    .handle('plugin:os|locale', () => 'en-US')
    .handle('plugin:window|set_theme', () => null)
    .handle('set_native_window_theme', () => null);
  setTransport(memoryTransport(host, label));
  return { host, store };
}

/** The store operations in the order the page made them, as "op key". */
export function storeOps(host: FakeHost): string[] {
  return host.calls
    .filter((c) => c.cmd.startsWith('plugin:store|'))
    .map((c) => `${c.cmd.slice('plugin:store|'.length)}${typeof c.args.key === 'string' ? ` ${c.args.key}` : ''}`);
}
