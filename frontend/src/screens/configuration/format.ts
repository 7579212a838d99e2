/** Numbers and times of the subscription list, in the web view's own language. */

import { LOCAL_FILE_EXPIRE_MS } from '../../data/import';
import type { SubscriptionRecord } from '../../data/subscriptions';
import { known_expiry, known_total } from '../../data/userinfo';

const DAY_MS = 86_400_000;

function view_locale(): string {
  return (typeof navigator !== 'undefined' && navigator.language) || 'en';
}

const UNITS: [string, number][] = [
  ['PB', 1024 ** 5],
  ['TB', 1024 ** 4],
  ['GB', 1024 ** 3],
  ['MB', 1024 ** 2],
  ['KB', 1024],
];

/** 1536 gives "1.5KB", 2^30 "1GB", 512 "512B"; anything but a finite number gives "". */
export function format_traffic(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '';
  const [unit, size] = UNITS.find(([, s]) => Math.abs(bytes) >= s) ?? ['B', 1];
  return `${String(Number((bytes / size).toFixed(2)))}${unit}`;
}

/** "used / total", or "" when the plan size is unknown. */
export function usage_text(r: SubscriptionRecord): string {
  const total = known_total(r.total_traffic);
  if (total === undefined) return '';
  return `${format_traffic(r.used_traffic) || '0'} / ${format_traffic(total)}`;
}

/** Whether the row has a plan size: only then a usage bar is drawn. */
export const has_usage = (r: SubscriptionRecord) => known_total(r.total_traffic) !== undefined;
/** Whether the row has an expiry: only then days and a date are shown. */
export const has_expiry = (r: SubscriptionRecord) => known_expiry(r.expire_time) !== undefined;

/** Whole percent used, capped at 100; 0 when the plan size is unknown. */
export function usage_percent(r: SubscriptionRecord): number {
  const total = known_total(r.total_traffic);
  if (total === undefined) return 0;
  return Math.min(100, Math.floor(((r.used_traffic ?? 0) / total) * 100));
}

export const is_used_up = (r: SubscriptionRecord) => usage_percent(r) === 100;
export const is_local_file = (r: SubscriptionRecord) => r.expire_time === LOCAL_FILE_EXPIRE_MS;

/** Days of the plan counted from the last update (the list). */
export function days_from_update(r: SubscriptionRecord): number {
  return Math.floor(((r.expire_time ?? 0) - (r.last_update_time ?? 0)) / DAY_MS);
}

/** Days left from now (the details sheet); negative once expired. */
export function days_from_now(r: SubscriptionRecord, now = Date.now()): number {
  return Math.floor(((r.expire_time ?? 0) - now) / DAY_MS);
}

export function format_relative_time(ms: number, now = Date.now()): string {
  const diff = ms - now;
  const abs = Math.abs(diff);
  const rtf = new Intl.RelativeTimeFormat(view_locale(), { numeric: 'auto' });
  if (abs < 60_000) return rtf.format(Math.round(diff / 1000), 'second');
  if (abs < 3_600_000) return rtf.format(Math.round(diff / 60_000), 'minute');
  if (abs < DAY_MS) return rtf.format(Math.round(diff / 3_600_000), 'hour');
  return rtf.format(Math.round(diff / DAY_MS), 'day');
}

/** The date alone (numeric year, two-digit month and day), in the web view's language. */
export function format_date(ms: number): string {
  try {
    return new Intl.DateTimeFormat(view_locale(), { year: 'numeric', month: '2-digit', day: '2-digit' }).format(ms);
  } catch {
    try {
      return new Date(ms).toISOString().slice(0, 10);
    } catch {
      return '';
    }
  }
}

export function format_date_time(ms: number): string {
  try {
    return new Intl.DateTimeFormat(view_locale(), {
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
    }).format(ms);
  } catch {
    try {
      return new Date(ms).toISOString();
    } catch {
      return '';
    }
  }
}
