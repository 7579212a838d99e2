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
      const row: LogRow = { type: e.type, payload: e.payload, message: e.message, timestamp: e.timestamp, seq: this.nextSeq++, lower: e.message.toLowerCase() };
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
  // A new list on every call: callers compare lists to tell that the rows changed.
  if (filter === '') return { length: ring.length, at: (i) => ring.at(i) };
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

/**
 * Drawn row heights: `base` is the height of a one-line row (the smallest measured); only rows of
 * another height (wrapped ones) are kept, by row number.
 */
export class RowHeights {
  base: number;
  private measured = false;
  readonly bySeq = new Map<number, number>();

  constructor(estimate: number) {
    this.base = estimate;
  }

  get uniform(): boolean {
    return this.bySeq.size === 0;
  }

  height(seq: number): number {
    return this.bySeq.get(seq) ?? this.base;
  }

  /** Takes in measured [row number, height] pairs; answers whether any height changed. */
  record(sizes: readonly (readonly [number, number])[]): boolean {
    if (sizes.length === 0) return false;
    let changed = false;
    const smallest = Math.min(...sizes.map(([, h]) => h));
    if (!this.measured || smallest < this.base) {
      this.base = smallest;
      this.measured = true;
      this.bySeq.clear();
      changed = true;
    }
    for (const [seq, h] of sizes) {
      if (this.height(seq) === h) continue;
      if (h === this.base) this.bySeq.delete(seq);
      else this.bySeq.set(seq, h);
      changed = true;
    }
    return changed;
  }

  /** Forgets rows older than `seq` (gone from the ring). */
  forgetBefore(seq: number): void {
    for (const s of this.bySeq.keys()) if (s < seq) this.bySeq.delete(s);
  }
}
