/**
 * The page's handle on the subscription database `data.db` and every statement issued on it.
 *
 * Statements go one at a time through a queue: a transaction (BEGIN ... COMMIT over the same
 * host connection) holds the queue until it ends, so a statement of another flow can neither
 * slip into it nor start a second BEGIN inside it.
 */

import { page_state } from '../utils/page-state';
import { invoke, type SqlExecuteResult, type SqlRow, type SqlValue } from '../bridge';

export const DATABASE_URL = 'sqlite:data.db';

/** Every statement the front end issues, with its values bound in the order of the `?` marks. */
export const SQL = {
  list: 'SELECT * FROM subscriptions',
  newest_by_url: 'SELECT identifier FROM subscriptions WHERE subscription_url = ? ORDER BY id DESC LIMIT 1',
  update_on_import:
    'UPDATE subscriptions SET name = ?, used_traffic = ?, total_traffic = ?, expire_time = ?, last_update_time = ? WHERE identifier = ?',
  update_config: 'UPDATE subscription_configs SET config_content = ? WHERE identifier = ?',
  insert:
    'INSERT INTO subscriptions (identifier, name, subscription_url, official_website, used_traffic, total_traffic, expire_time, last_update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
  insert_config: 'INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)',
  url_of: 'SELECT subscription_url FROM subscriptions WHERE identifier = ?',
  config_of: 'SELECT config_content FROM subscription_configs WHERE identifier = ?',
  update_on_refresh:
    'UPDATE subscriptions SET official_website = ?, used_traffic = ?, total_traffic = ?, expire_time = ?, last_update_time = ? WHERE identifier = ?',
  rename: 'UPDATE subscriptions SET name = ? WHERE identifier = ?',
  delete: 'DELETE FROM subscriptions WHERE identifier = ?',
  delete_config: 'DELETE FROM subscription_configs WHERE identifier = ?',
  /** Gives the pages a delete freed back to the file system (the database is in incremental mode). */
  free_pages: 'PRAGMA incremental_vacuum',
  dedupe: `
        DELETE FROM subscriptions
        WHERE id NOT IN (
            SELECT MAX(id) FROM subscriptions
            WHERE subscription_url IS NOT NULL
            GROUP BY subscription_url
        )
        AND subscription_url IS NOT NULL
    `,
} as const;

/** The database handle and the statement queue of this page. */
const page = page_state('subscription-db', () => ({
  handle: undefined as Promise<string> | undefined,
  queue: Promise.resolve() as Promise<unknown>,
}));

/**
 * Opens the database on first use and keeps the pending result for the life of the page: a
 * failed opening stays failed, and every later statement fails with the same error.
 */
export function open_subscription_db(): Promise<string> {
  page.handle ??= invoke('plugin:sql|load', { db: DATABASE_URL });
  return page.handle;
}


function exclusive<T>(job: () => Promise<T>): Promise<T> {
  const run = page.queue.then(job, job);
  page.queue = run.catch(() => undefined);
  return run;
}

/** Numbers that are not finite travel as null, as they would in JSON. */
function bindable(values: readonly SqlValue[]): SqlValue[] {
  return values.map((v) => (typeof v === 'number' && !Number.isFinite(v) ? null : v));
}

/** Statements inside a transaction; only valid while the transaction's callback runs. */
export interface Statements {
  execute(query: string, values?: readonly SqlValue[]): Promise<SqlExecuteResult>;
  select<R = SqlRow>(query: string, values?: readonly SqlValue[]): Promise<R[]>;
}

const direct: Statements = {
  async execute(query, values = []) {
    const db = await open_subscription_db();
    return invoke('plugin:sql|execute', { db, query, values: bindable(values) });
  },
  async select<R>(query: string, values: readonly SqlValue[] = []) {
    const db = await open_subscription_db();
    return (await invoke('plugin:sql|select', { db, query, values: bindable(values) })) as R[];
  },
};

export function execute(query: string, values: readonly SqlValue[] = []): Promise<SqlExecuteResult> {
  return exclusive(() => direct.execute(query, values));
}

export function select<R = SqlRow>(query: string, values: readonly SqlValue[] = []): Promise<R[]> {
  return exclusive(() => direct.select<R>(query, values));
}

/**
 * Runs `work` as one transaction: committed when it resolves, rolled back when it fails (the
 * original error is the one that reaches the caller, whatever the rollback does).
 */
export function in_transaction<T>(work: (tx: Statements) => Promise<T>): Promise<T> {
  return exclusive(async () => {
    await direct.execute('BEGIN');
    try {
      const result = await work(direct);
      await direct.execute('COMMIT');
      return result;
    } catch (err) {
      try {
        await direct.execute('ROLLBACK');
      } catch (rollbackErr) {
        console.error('Error rolling back subscription changes:', rollbackErr);
      }
      throw err;
    }
  });
}
