import type { Transport } from './transport';

/** The global the shell injects into every page of the application's origin before any script runs. */
export interface HostShim {
  metadata: { windowLabel: string };
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; id: number; payload: unknown }) => void): Promise<number>;
  unlisten(event: string, id: number): void;
  emit(event: string, payload?: unknown): Promise<void>;
  emit_to(label: string, event: string, payload?: unknown): Promise<void>;
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number;
  ready: Promise<void>;
}

declare global {
  interface Window {
    __TAVRIX__?: HostShim;
  }
}

/** Production transport over the shell's host shim. Calls wait until its channel is connected. */
export function hostTransport(shim: HostShim): Transport {
  return {
    windowLabel: shim.metadata.windowLabel,
    async invoke(cmd, args) {
      await shim.ready;
      return shim.invoke(cmd, args ?? {});
    },
    async listen(event, handler) {
      await shim.ready;
      const id = await shim.listen(event, (e) => handler(e.payload ?? null));
      return () => shim.unlisten(event, id);
    },
    async emit(event, payload) {
      await shim.ready;
      await shim.emit(event, payload ?? null);
    },
    channel(handler) {
      return shim.transformCallback(handler);
    },
  };
}
