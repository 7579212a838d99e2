/**
 * How calls and events travel between a page and its host. A transport moves untyped names and
 * JSON values; the typed surface in ./index.ts sits on top of it.
 *
 * Contract shared by every transport:
 * - `invoke` settles exactly once: with the answer, or rejects with the host's error string.
 * - `listen` resolves once the host delivers the event to this page; the returned function stops
 *   the delivery. A missing payload arrives as `null`.
 * - `emit` sends an event to every window, this one included.
 */
export interface Transport {
  /** Label of the window that hosts the page ("main", "sing-box-log", ...). */
  readonly windowLabel: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  /**
   * A callback channel: a number that host operations take (menu items, tray icons) and send
   * messages to; each message reaches `handler`. Hosts without channels leave it out.
   */
  channel?(handler: (payload: unknown) => void): number;
}

/** Error text of a rejected call: the host's string as it came, else the thrown value as text. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
