/**
 * The SQL plugin as a stand-in over sql.js (SQLite compiled to WebAssembly): one database per
 * address, created with migration 1 and with foreign keys enforced, as the shell opens
 * `data.db`. Used by the unit tests and by the host simulator.
 *
 * Like the back end it keeps staged texts: a value {staged_text: key} of a statement stands for
 * the text staged under that key, which goes once a statement with it has changed rows.
 */

import initSqlJs, { type Database, type SqlValue as EngineValue } from 'sql.js';
import type { FakeHost } from '../../bridge/fake-host';
import type { FetchConfigResponse, SqlRow, SqlValue, StagedConfigResponse } from '../../bridge/commands';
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

  /** The staged texts by key, as the back end keeps them. */
  readonly staged = new Map<string, string>();
  private nextKey = 0;

  private constructor(readonly db: Database) {}

  /** Stages `text` as the back end's download does; gives its key. */
  stage(text: string): string {
    this.nextKey += 1;
    const key = `staged-${this.nextKey}`;
    this.staged.set(key, text);
    return key;
  }

  /**
   * The answer `fetch_config_staged` gives for what `fetch_config_with_optimal_dns` answers:
   * a configuration object is staged as its compact JSON text.
   */
  stagedAnswer(answer: FetchConfigResponse): StagedConfigResponse {
    const { data, headers, status } = answer;
    const isObject = typeof data === 'object' && data !== null && !Array.isArray(data);
    if (!isObject) return { config: null, headers, status };
    const text = JSON.stringify(data);
    return { config: { staged_text: this.stage(text), bytes: new TextEncoder().encode(text).length }, headers, status };
  }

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
      const keys = args.values.flatMap((v) => (typeof v === 'object' && v !== null ? [v.staged_text] : []));
      this.run(args.query, args.values);
      const rowsAffected = this.db.getRowsModified();
      if (rowsAffected > 0) for (const key of keys) this.staged.delete(key);
      return {
        rowsAffected,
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
    const bound: EngineValue[] = values.map((v) => {
      if (typeof v === 'boolean') return Number(v);
      if (typeof v === 'object' && v !== null) {
        const text = this.staged.get(v.staged_text);
        if (text === undefined) throw new Error(`the staged text ${v.staged_text} is gone`);
        return text;
      }
      return v;
    });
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
