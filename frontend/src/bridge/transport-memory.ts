import type { FakeHost } from './fake-host';
import type { Transport } from './transport';

/**
 * A page's transport to an in-process host. Answers and events are delivered asynchronously, as
 * over the real bridge, so code under test cannot rely on a synchronous reply.
 */
export function memoryTransport(host: FakeHost, windowLabel = 'main'): Transport {
  return {
    windowLabel,
    invoke: (cmd, args) => host.invoke(windowLabel, cmd, args ?? {}),
    listen: async (event, handler) =>
      host.listen(windowLabel, event, (payload) => queueMicrotask(() => handler(payload))),
    emit: async (event, payload) => host.emit(event, payload ?? null),
    channel: (handler) => host.channel(windowLabel, (payload) => queueMicrotask(() => handler(payload))),
  };
}
