/**
 * The rows of the log window: a ring of the newest entries (the oldest are dropped beyond the
 * limit, so a long run at a verbose level keeps memory flat), the filter over them, and the split
 * of a message into plain and highlighted parts.
 */

import { LOG_LIMIT, type ControlLogEntry } from '../../engine/control-client';

export interface LogRow extends ControlLogEntry {
  /** Grows by one per row ever added; names the row for the list. */
  seq: number;
  /** `message` in lower case, for the filter. */
  lower: string;
}

export class LogRing {
  private readonly slots: (LogRow | undefined)[];
  private start = 0;
  private count = 0;
  private nextSeq = 0;

  constructor(readonly capacity: number = LOG_LIMIT) {
    this.slots = new Array<LogRow | undefined>(capacity);
  }

  get length(): number {
    return this.count;
  }

  push(entries: readonly ControlLogEntry[]): void {
    for (const e of entries) {
      const row: LogRow = { ...e, seq: this.nextSeq++, lower: e.message.toLowerCase() };
      if (this.count < this.capacity) {
        this.slots[(this.start + this.count) % this.capacity] = row;
        this.count += 1;
      } else {
        this.slots[this.start] = row;
        this.start = (this.start + 1) % this.capacity;
      }
    }
  }

  clear(): void {
    this.slots.fill(undefined);
    this.start = 0;
    this.count = 0;
  }

  /** The row at position `i`, oldest first. */
  at(i: number): LogRow {
    return this.slots[(this.start + i) % this.capacity] as LogRow;
  }

  toArray(): LogRow[] {
    const out: LogRow[] = [];
    for (let i = 0; i < this.count; i += 1) out.push(this.at(i));
    return out;
  }
}

/** A list of rows read by position. */
export interface RowList {
  readonly length: number;
  at(i: number): LogRow;
}

/** The rows shown for a filter: all of them for an empty one, else those whose message holds it in any case. */
export function filter_rows(ring: LogRing, filter: string): RowList {
  if (filter === '') return ring;
  const needle = filter.toLowerCase();
  const out: LogRow[] = [];
  for (let i = 0; i < ring.length; i += 1) {
    const row = ring.at(i);
    if (row.lower.includes(needle)) out.push(row);
  }
  return { length: out.length, at: (i) => out[i] as LogRow };
}

export interface TextPart {
  text: string;
  marked: boolean;
}

/** The message cut into plain parts and the occurrences of the filter (as plain text, any case). */
export function highlight_parts(message: string, filter: string): TextPart[] {
  if (filter === '') return [{ text: message, marked: false }];
  const lower = message.toLowerCase();
  const needle = filter.toLowerCase();
  const parts: TextPart[] = [];
  let from = 0;
  for (let at = lower.indexOf(needle); at !== -1; at = lower.indexOf(needle, at + needle.length)) {
    if (at > from) parts.push({ text: message.slice(from, at), marked: false });
    parts.push({ text: message.slice(at, at + needle.length), marked: true });
    from = at + needle.length;
  }
  if (from < message.length) parts.push({ text: message.slice(from), marked: false });
  return parts;
}
