/**
 * The SQL plugin as a stand-in over sql.js (SQLite compiled to WebAssembly): one database per
 * address, created with migration 1 and with foreign keys enforced, as the shell opens
 * `data.db`. Used by the unit tests and by the host simulator.
 */

import initSqlJs, { type Database, type SqlValue as EngineValue } from 'sql.js';
import type { FakeHost } from '../../bridge/fake-host';
import type { SqlRow, SqlValue } from '../../bridge/commands';
import { CREATE_INITIAL_TABLES } from './migration-1';

let engine: ReturnType<typeof initSqlJs> | undefined;

export interface StatementCall {
  query: string;
  values: SqlValue[];
}

export class SqlHost {
  /** Every statement the page ran, in order (`execute` and `select` alike). */
  readonly statements: StatementCall[] = [];
  /** When it gives a text for a statement, that statement fails with it instead of running. */
  failWith: ((call: StatementCall) => string | undefined) | undefined;

  private constructor(readonly db: Database) {}

  static async create(): Promise<SqlHost> {
    engine ??= initSqlJs();
    const SQL = await engine;
    const db = new SQL.Database();
    db.exec(CREATE_INITIAL_TABLES);
    db.exec('PRAGMA foreign_keys = ON;');
    return new SqlHost(db);
  }

  install(host: FakeHost): this {
    host.handle('plugin:sql|load', (args) => args.db);
    host.handle('plugin:sql|close', () => true);
    host.handle('plugin:sql|execute', (args) => {
      this.run(args.query, args.values);
      return {
        rowsAffected: this.db.getRowsModified(),
        lastInsertId: Number(this.db.exec('SELECT last_insert_rowid()')[0]?.values[0]?.[0] ?? 0),
      };
    });
    host.handle('plugin:sql|select', (args) => this.run(args.query, args.values));
    return this;
  }

  /** Rows of a query run directly, outside the page's view. */
  rows(query: string, values: SqlValue[] = []): SqlRow[] {
    return this.all(query, values);
  }

  private run(query: string, values: SqlValue[]): SqlRow[] {
    const call = { query, values };
    this.statements.push(call);
    const failure = this.failWith?.(call);
    if (failure !== undefined) throw failure;
    try {
      return this.all(query, values);
    } catch (err) {
      throw err instanceof Error ? err.message : String(err);
    }
  }

  private all(query: string, values: SqlValue[]): SqlRow[] {
    const bound: EngineValue[] = values.map((v) => (typeof v === 'boolean' ? Number(v) : v));
    const st = this.db.prepare(query);
    try {
      st.bind(bound);
      const out: SqlRow[] = [];
      while (st.step()) out.push(st.getAsObject() as SqlRow);
      return out;
    } finally {
      st.free();
    }
  }
}
