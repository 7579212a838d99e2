/**
 * A host that lives in the same process as its pages: one table of command handlers shared by
 * every window, and an event hub that delivers emitted events to the listeners of every window.
 * The in-memory transport (tests) and the host simulator (page-only browser tests) both stand on it.
 */

import type { ArgsOf, AnswerOf, CommandName } from './commands';

export interface CallContext {
  /** Label of the window whose page made the call. */
  windowLabel: string;
  host: FakeHost;
}

/** A handler answers a value (or a promise of one); throwing a string or an Error fails the call. */
export type Handler = (args: Record<string, unknown>, ctx: CallContext) => unknown;
export type TypedHandler<K extends CommandName> = (
  args: ArgsOf<K>,
  ctx: CallContext,
) => AnswerOf<K> | Promise<AnswerOf<K>>;

export interface RecordedCall {
  windowLabel: string;
  cmd: string;
  args: Record<string, unknown>;
}

type Listener = { windowLabel: string; event: string; deliver: (payload: unknown) => void };

export class FakeHost {
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Set<Listener>();
  /** Every call in the order it arrived, answered or not. */
  readonly calls: RecordedCall[] = [];
  /** Every event emitted by a page or by the host, in order. */
  readonly emitted: { event: string; payload: unknown }[] = [];

  handle<K extends CommandName>(cmd: K, handler: TypedHandler<K>): this;
  handle(cmd: string, handler: Handler): this;
  handle(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  handleAll(table: Record<string, Handler>): this {
    for (const [cmd, h] of Object.entries(table)) this.handlers.set(cmd, h);
    return this;
  }

  /** Answers a call; a command without a handler fails like an unknown command of the shell. */
  async invoke(windowLabel: string, cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ windowLabel, cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `unknown command: ${cmd}`;
    try {
      const answer = await handler(args, { windowLabel, host: this });
      return answer === undefined ? null : answer;
    } catch (err) {
      throw err instanceof Error ? err.message : err;
    }
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  listen(windowLabel: string, event: string, deliver: (payload: unknown) => void): () => void {
    const l: Listener = { windowLabel, event, deliver };
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  /** Sends an event to every listener of every window (or of one window when `toLabel` is given). */
  emit(event: string, payload: unknown = null, toLabel?: string): void {
    this.emitted.push({ event, payload });
    for (const l of [...this.listeners]) {
      if (l.event === event && (toLabel === undefined || l.windowLabel === toLabel)) l.deliver(payload ?? null);
    }
  }

  private readonly channels = new Map<number, { windowLabel: string; deliver: (payload: unknown) => void }>();
  private nextChannel = 1;

  /** Registers a page's callback channel; answers its number. */
  channel(windowLabel: string, deliver: (payload: unknown) => void): number {
    const id = this.nextChannel++;
    this.channels.set(id, { windowLabel, deliver });
    return id;
  }

  /** Sends a message to a callback channel, as a host operation does; false when there is none. */
  send(channelId: unknown, payload: unknown): boolean {
    const c = typeof channelId === 'number' ? this.channels.get(channelId) : undefined;
    c?.deliver(payload);
    return c !== undefined;
  }

  listenerCount(event: string): number {
    return [...this.listeners].filter((l) => l.event === event).length;
  }
}
