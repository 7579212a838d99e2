/**
 * The user's subscriptions as rows of `data.db`: the shared list, a subscription's stored
 * configuration, rename, delete, the start-up de-duplication and the selected subscription.
 */

import { mutate } from 'swr';
import { errorText } from '../bridge';
import { toast } from '../frame/toast';
import { translate } from '../utils/i18n';
import { read_selected_subscription, write_setting, SETTING_KEYS } from '../utils/settings-store';
import { execute, select, SQL } from './db';

/** A row of `subscriptions`. Times are Unix milliseconds; traffic is bytes (NULL when unparsable). */
export interface SubscriptionRecord {
  id: number;
  identifier: string;
  name: string | null;
  used_traffic: number | null;
  total_traffic: number | null;
  subscription_url: string | null;
  official_website: string | null;
  expire_time: number | null;
  last_update_time: number | null;
}

/** Key of the shared list in the page's polled values. */
export const SUBSCRIPTION_LIST_KEY = 'get-subscriptions-list';

/** Every subscription in the table's order (ascending id), as the table holds it now. */
async function read_list(): Promise<SubscriptionRecord[]> {
  try {
    return await select<SubscriptionRecord>(SQL.list);
  } catch (err) {
    console.error('Error fetching subscriptions:', err);
    toast.error(`订阅失败 ${errorText(err)}`);
    return [];
  }
}

/** The read started with the page, until the first view takes it. */
let startRead: Promise<SubscriptionRecord[]> | undefined;

/**
 * Every subscription in the table's order (ascending id). A failure is reported (console, toast)
 * and reads as an empty list. The first call takes the read started with the page.
 */
export function subscription_list(): Promise<SubscriptionRecord[]> {
  const started = startRead;
  startRead = undefined;
  return started ?? read_list();
}

/**
 * Starts reading the list while the page starts, before the first screen asks for it: the home
 * screen's first drawing then waits less for its subscription card.
 */
export function read_subscription_list_at_start(): void {
  startRead = read_list();
}

/** Reads the list again for every view that shows it. */
export function mark_subscription_list_stale(): Promise<unknown> {
  return mutate(SUBSCRIPTION_LIST_KEY);
}

/**
 * The parsed configuration of a subscription; undefined when there is no row or it cannot be
 * read (both reported by toast), null when "null" was stored.
 */
export async function read_subscription_config(identifier: string | undefined): Promise<unknown> {
  try {
    const rows = await select<{ config_content: string | null }>(SQL.config_of, [identifier ?? null]);
    const row = rows[0];
    if (!row) {
      toast.error(translate('subscription_not_exist'));
      return undefined;
    }
    const text = row.config_content;
    return text === null ? null : (JSON.parse(text) as unknown);
  } catch (err) {
    console.error('Error getting subscription config:', err);
    toast.error(translate('get_subscription_config_failed'));
    return undefined;
  }
}

/** Renames a subscription; a name that is empty after trimming changes nothing. Errors reach the caller. */
export async function rename_subscription(identifier: string, name: string): Promise<void> {
  const trimmed = name.trim();
  if (trimmed === '') return;
  await execute(SQL.rename, [trimmed, identifier]);
}

/** Deletes a subscription and its configuration row; a failure is reported by toast. */
export async function delete_subscription(identifier: string): Promise<boolean> {
  try {
    await execute(SQL.delete, [identifier]);
    await execute(SQL.delete_config, [identifier]);
    // A large subscription's pages go back to the file system; the delete itself has succeeded.
    await execute(SQL.free_pages, []).catch((err: unknown) => console.warn('Failed to free the pages of a deleted subscription:', err));
    return true;
  } catch (err) {
    console.error('Error deleting subscription:', err);
    toast.error(translate('delete_subscription_failed'));
    return false;
  }
}

/**
 * Keeps only the newest row (highest id) of each URL; rows without a URL stay. Their
 * configuration rows go with them by the foreign key's cascade. Nothing is reported; when rows
 * went, the list is read again.
 */
export async function dedupe_subscriptions(): Promise<void> {
  const done = await execute(SQL.dedupe).catch(() => undefined);
  if (!done || done.rowsAffected === 0) return;
  // The list read at start may still hold the rows just deleted (and the selection one of them):
  // whoever shows it, now or later, reads it again.
  if (startRead !== undefined) startRead = read_list();
  await mark_subscription_list_stale();
}

/** The selected subscription among `rows`, when the selection names one of them. */
export async function active_subscription(rows: readonly SubscriptionRecord[]): Promise<SubscriptionRecord | undefined> {
  const selected = await read_selected_subscription();
  return selected === undefined ? undefined : rows.find((r) => r.identifier === selected);
}

export async function select_subscription(identifier: string): Promise<void> {
  await write_setting(SETTING_KEYS.selected_subscription_identifier, identifier);
}
