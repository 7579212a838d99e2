/**
 * The typed surface through which every other module reaches the host. Which transport carries
 * the calls is decided here and nowhere else.
 */

import type { AnswerOf, ArgsOf, CommandName, EventName, EventTable, HttpBodyChunk } from './commands';
import { hostTransport } from './transport-host';
import type { Transport } from './transport';

export type * from './commands';
export { OWN_COMMAND_NAMES } from './commands';
export { errorText } from './transport';
export type { Transport } from './transport';

let current: Transport | undefined;

/** Replaces the page's transport (tests); `undefined` goes back to the default choice. */
export function setTransport(t: Transport | undefined): void {
  current = t;
}

function transport(): Transport {
  if (current) return current;
  if (typeof window !== 'undefined' && window.__TAVRIX__) {
    current = hostTransport(window.__TAVRIX__);
    return current;
  }
  throw new Error('no host bridge on this page');
}

/**
 * Prepares the page's transport before the first drawing. In the shell the host shim is already
 * there; a build for the host simulator connects to it over a WebSocket instead.
 */
export async function connectBridge(): Promise<void> {
  if (current || window.__TAVRIX__) return;
  if (__TAVRIX_HOSTSIM__) {
    const { connectSimulator } = await import('./transport-ws');
    current = await connectSimulator(new URL(window.location.href));
  }
}

/** Label of the window that hosts this page. */
export function windowLabel(): string {
  return transport().windowLabel;
}

type ArgsParam<K extends CommandName> = Record<string, never> extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

/** Calls an own command or a plugin operation; rejects with the host's error string. */
export function invoke<K extends CommandName>(cmd: K, ...args: ArgsParam<K>): Promise<AnswerOf<K>> {
  return transport().invoke(cmd, args[0] as Record<string, unknown> | undefined) as Promise<AnswerOf<K>>;
}

/**
 * The bytes of a response body that arrived since the last read, waiting for the next ones when
 * none are there yet: a body that never ends (an engine stream) is followed this way.
 */
export function read_body_chunk(rid: number): Promise<HttpBodyChunk> {
  return transport().invoke('plugin:http|fetch_read_body', { rid, chunked: true }) as Promise<HttpBodyChunk>;
}

/** Follows an event; the returned function stops following it. */
export function listen<E extends EventName>(event: E, handler: (payload: EventTable[E]) => void): Promise<() => void> {
  return transport().listen(event, (payload) => handler(payload as EventTable[E]));
}

/** Emits an event to every window. */
export function emit<E extends EventName>(event: E, payload: EventTable[E]): Promise<void> {
  return transport().emit(event, payload);
}

/** A callback channel for host operations that send messages back (menu items, tray icons). */
export function channel(handler: (payload: unknown) => void): number {
  const t = transport();
  if (!t.channel) throw new Error('this host has no callback channels');
  return t.channel(handler);
}
