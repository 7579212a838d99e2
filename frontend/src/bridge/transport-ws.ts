/**
 * Transport to the host simulator over a WebSocket; only the host-simulator build contains it.
 * Messages are JSON:
 *   page -> host: {type:"invoke", id, cmd, args} | {type:"listen", event} | {type:"emit", event, payload}
 *   host -> page: {type:"reply", id, ok, payload} | {type:"event", event, payload}
 * The page address names the simulator (`tavrixHost`, default: the page's own host) and the
 * window label (`tavrixLabel`, default "main").
 */

import type { Transport } from './transport';

type HostMessage =
  | { type: 'reply'; id: number; ok: boolean; payload: unknown }
  | { type: 'event'; event: string; payload: unknown };

export function connectSimulator(page: URL): Promise<Transport> {
  const label = page.searchParams.get('tavrixLabel') ?? 'main';
  const address = page.searchParams.get('tavrixHost') ?? `ws://${page.host}/__host`;
  const socket = new WebSocket(`${address}?label=${encodeURIComponent(label)}`);
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  let nextId = 1;

  socket.addEventListener('message', (ev) => {
    const msg = JSON.parse(String(ev.data)) as HostMessage;
    if (msg.type === 'reply') {
      const p = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.ok) p?.resolve(msg.payload);
      else p?.reject(msg.payload);
    } else {
      for (const h of handlers.get(msg.event) ?? []) h(msg.payload ?? null);
    }
  });
  socket.addEventListener('close', () => {
    for (const p of pending.values()) p.reject('host simulator closed the connection');
    pending.clear();
  });

  const transport: Transport = {
    windowLabel: label,
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        socket.send(JSON.stringify({ type: 'invoke', id, cmd, args: args ?? {} }));
      });
    },
    async listen(event, handler) {
      let set = handlers.get(event);
      if (!set) {
        set = new Set();
        handlers.set(event, set);
        socket.send(JSON.stringify({ type: 'listen', event }));
      }
      set.add(handler);
      return () => set.delete(handler);
    },
    async emit(event, payload) {
      socket.send(JSON.stringify({ type: 'emit', event, payload: payload ?? null }));
    },
  };

  return new Promise((resolve, reject) => {
    socket.addEventListener('open', () => resolve(transport), { once: true });
    socket.addEventListener('error', () => reject(new Error(`cannot reach the host simulator at ${address}`)), {
      once: true,
    });
  });
}
