import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FetchConfigResponse } from '../bridge';
import { fakePage } from '../test-support/page';
import { SQL } from './db';
import {
  import_dropped_files,
  import_subscription,
  SubscriptionStoreError,
  LOCAL_FILE_EXPIRE_MS,
  PRODUCT_WEBSITE_URL,
  refresh_subscription_once,
  request_user_agent,
} from './import';
import {
  dedupe_subscriptions,
  delete_subscription,
  read_subscription_config,
  rename_subscription,
  subscription_list,
  type SubscriptionRecord,
} from './subscriptions';
import { SqlHost } from './testing/sql-host';
import { CREATE_INITIAL_TABLES } from './testing/migration-1';
import { reset_subscription_db_for_tests } from '../test-support/page-reset';

const URL_A = 'https://sub.example.test/a';
const CONFIG = { outbounds: [{ type: 'vmess', tag: 'n1' }] };

function answer(over: Partial<FetchConfigResponse> = {}): FetchConfigResponse {
  return {
    data: CONFIG,
    headers: { 'subscription-userinfo': 'upload=1; download=2; total=30; expire=100', 'content-disposition': 'attachment; filename=Sub%20A' },
    status: 200,
    ...over,
  };
}

/** A page with the settings store, the database over sql.js, and a subscription server. */
async function dbPage(settings: Record<string, unknown> = {}) {
  const page = fakePage(settings);
  reset_subscription_db_for_tests();
  const sql = (await SqlHost.create()).install(page.host);
  const server = { next: answer() as FetchConfigResponse | string };
  const files = new Map<string, string>();
  page.host
    .handle('fetch_config_staged', () => {
      if (typeof server.next === 'string') throw server.next;
      return sql.stagedAnswer(server.next);
    })
    .handle('plugin:fs|read_text_file', (args) => {
      const text = files.get(args.path);
      if (text === undefined) throw `failed to open file at path: ${args.path}`;
      return text;
    })
    .handle('get_app_version', () => '1.4.43')
    .handle('plugin:os|os_type', () => 'windows')
    .handle('plugin:os|arch', () => 'x86_64')
    .handle('plugin:os|version', () => '10.0.22631')
    .handle('plugin:os|locale', () => 'zh-CN');
  const subs = () => sql.rows('SELECT * FROM subscriptions ORDER BY id') as unknown as SubscriptionRecord[];
  const configs = () => sql.rows('SELECT identifier, config_content FROM subscription_configs ORDER BY id');
  return { ...page, sql, server, files, subs, configs };
}

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});

describe('schema', () => {
  it('is migration 1 byte for byte', () => {
    expect(new TextEncoder().encode(CREATE_INITIAL_TABLES).length).toBe(1093);
    expect(CREATE_INITIAL_TABLES.startsWith('\nCREATE TABLE subscriptions (\n')).toBe(true);
    expect(CREATE_INITIAL_TABLES.endsWith('PRAGMA foreign_keys = ON;\n')).toBe(true);
  });

  it('gives seconds by default, which the page never relies on: its inserts name both times', async () => {
    const { sql, subs } = await dbPage();
    sql.db.run("INSERT INTO subscriptions (identifier) VALUES ('raw')");
    const now = Date.now() / 1000;
    const raw = subs()[0] as SubscriptionRecord;
    expect(raw).toMatchObject({ used_traffic: 0, total_traffic: 1 });
    expect(Math.abs((raw.last_update_time ?? 0) - now)).toBeLessThan(120);
    expect(Math.abs((raw.expire_time ?? 0) - (now + 30 * 86400))).toBeLessThan(120);

    const id = await import_subscription(URL_A);
    const row = subs().find((r) => r.identifier === id);
    expect(Math.abs((row?.last_update_time ?? 0) - Date.now())).toBeLessThan(120_000);
    expect(row?.expire_time).toBe(100_000);
  });
});

describe('statements', () => {
  it('imports a new URL as a row and its configuration, in the statements given, and lists rows by id', async () => {
    const { sql, subs, configs } = await dbPage();
    const a = await import_subscription(URL_A);
    const b = await import_subscription('https://sub.example.test/b', 'Mine');
    expect(a).toMatch(/^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$/);
    expect(subs().map((r) => [r.identifier, r.name, r.subscription_url, r.official_website, r.used_traffic, r.total_traffic])).toEqual([
      [a, 'Sub A', URL_A, PRODUCT_WEBSITE_URL, 3, 30],
      [b, 'Mine', 'https://sub.example.test/b', PRODUCT_WEBSITE_URL, 3, 30],
    ]);
    expect(configs()).toEqual([
      { identifier: a, config_content: JSON.stringify(CONFIG) },
      { identifier: b, config_content: JSON.stringify(CONFIG) },
    ]);
    expect(sql.statements.slice(0, 5).map((s) => s.query)).toEqual([SQL.newest_by_url, 'BEGIN', SQL.insert, SQL.insert_config, 'COMMIT']);
    expect((await subscription_list()).map((r) => r.identifier)).toEqual([a, b]);
  });

  it('re-imports into the newest row of the URL: new name and usage, same website', async () => {
    const { sql, server, subs, configs } = await dbPage();
    const first = await import_subscription(URL_A, 'Old');
    sql.db.run("UPDATE subscriptions SET official_website = 'https://provider.test' WHERE identifier = ?", [first ?? '']);
    server.next = answer({ data: { outbounds: [] }, headers: { 'subscription-userinfo': 'upload=10; download=20; total=99' } });
    expect(await import_subscription(URL_A, '默认配置')).toBe(first);
    expect(subs()).toHaveLength(1);
    expect(subs()[0]).toMatchObject({ name: '配置', used_traffic: 30, total_traffic: 99, official_website: 'https://provider.test' });
    expect(configs()).toEqual([{ identifier: first, config_content: '{"outbounds":[]}' }]);
  });

  it('renames with a trimmed name and ignores a blank one', async () => {
    const { subs } = await dbPage();
    const id = (await import_subscription(URL_A)) ?? '';
    await rename_subscription(id, '  Work  ');
    await rename_subscription(id, '   ');
    expect(subs()[0]?.name).toBe('Work');
  });

  it('deletes a subscription with its configuration row; the cascade alone removes it too', async () => {
    const { sql, subs, configs } = await dbPage();
    const a = (await import_subscription(URL_A)) ?? '';
    const b = (await import_subscription('https://sub.example.test/b')) ?? '';
    expect(await delete_subscription(a)).toBe(true);
    // The freed pages are given back after the delete.
    expect(sql.statements.slice(-3).map((s) => s.query)).toEqual([SQL.delete, SQL.delete_config, SQL.free_pages]);
    sql.db.run('DELETE FROM subscriptions WHERE identifier = ?', [b]);
    expect(subs()).toEqual([]);
    expect(configs()).toEqual([]);
  });

  it('keeps the newest row of each URL at start-up, and rows without a URL', async () => {
    const { sql, subs, configs } = await dbPage();
    for (let id = 1; id <= 10; id++) {
      const url = [3, 5, 9].includes(id) ? 'https://dup.test' : id === 4 ? null : `https://u${id}.test`;
      sql.db.run('INSERT INTO subscriptions (id, identifier, subscription_url) VALUES (?, ?, ?)', [id, `s${id}`, url]);
      sql.db.run('INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)', [`s${id}`, 'null']);
    }
    dedupe_subscriptions();
    await vi.waitFor(() => expect(subs().map((r) => r.id)).toEqual([1, 2, 4, 6, 7, 8, 9, 10]));
    expect(configs().map((c) => c.identifier)).toEqual(['s1', 's2', 's4', 's6', 's7', 's8', 's9', 's10']);
  });

  it('reads a configuration back; "null" reads as null and a missing row as none with a toast', async () => {
    const { sql } = await dbPage();
    const id = await import_subscription(URL_A);
    expect(await read_subscription_config(id)).toEqual(CONFIG);
    sql.db.run("UPDATE subscription_configs SET config_content = 'null'");
    expect(await read_subscription_config(id)).toBeNull();
    expect(await read_subscription_config('missing')).toBeUndefined();
  });
});

describe('writes stay whole', () => {
  it.each([
    { name: 'insert of a new subscription', fail: SQL.insert_config, first: false },
    { name: 'update of an imported subscription', fail: SQL.update_config, first: true },
  ])('a failing second write of an $name leaves the database as it was', async ({ fail, first }) => {
    const { sql, server, subs, configs } = await dbPage();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    if (first) await import_subscription(URL_A, 'Before');
    const before = [subs(), configs()];
    server.next = answer({ data: { outbounds: ['new'] }, headers: { 'subscription-userinfo': 'upload=7; total=9' } });
    sql.failWith = (c) => (c.query === fail ? 'disk I/O error' : undefined);
    // The database's own reason comes out: it is not the address that was at fault.
    const failed = import_subscription(URL_A, 'After');
    await expect(failed).rejects.toBeInstanceOf(SubscriptionStoreError);
    await expect(failed).rejects.toThrow(/^disk I\/O error$/);
    expect([subs(), configs()]).toEqual(before);
    expect(sql.statements[sql.statements.length - 1]?.query).toBe('ROLLBACK');
    // The connection is usable afterwards: no transaction was left open.
    sql.failWith = undefined;
    expect(await import_subscription(URL_A, 'Again')).toBeDefined();
  });

  it('a refresh whose configuration write fails keeps the row; a refresh without a configuration row inserts one', async () => {
    const { sql, server, subs, configs } = await dbPage();
    const id = (await import_subscription(URL_A)) ?? '';
    const before = subs();
    server.next = answer({ headers: { 'subscription-userinfo': 'upload=500; total=1000', 'official-website': 'https://p.test' } });
    sql.failWith = (c) => (c.query === SQL.update_config ? 'database is locked' : undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(await refresh_subscription_once(id)).toEqual({ message: 'Update config failed', messageType: 'error' });
    expect(subs()).toEqual(before);

    sql.failWith = undefined;
    sql.db.run('DELETE FROM subscription_configs');
    server.next = answer({ data: { outbounds: [1] }, headers: { 'subscription-userinfo': 'upload=500; total=1000', 'official-website': 'https://p.test' } });
    expect(await refresh_subscription_once(id)).toEqual({ message: 'Update config success', messageType: 'success' });
    expect(subs()[0]).toMatchObject({ name: 'Sub A', used_traffic: 501, total_traffic: 1000, official_website: 'https://p.test' });
    expect(configs()).toEqual([{ identifier: id, config_content: '{"outbounds":[1]}' }]);
  });

  it('statements of other flows wait while a transaction is open', async () => {
    const { sql } = await dbPage();
    await Promise.all([import_subscription(URL_A), import_subscription('https://b.test'), subscription_list()]);
    const order = sql.statements.map((s) => (s.query === SQL.list ? 'list' : s.query.split(' ')[0]));
    // Each BEGIN is followed by its own statements up to COMMIT, with nothing in between.
    let open = false;
    for (const q of order) {
      if (q === 'BEGIN') open = true;
      else if (q === 'COMMIT') open = false;
      else if (open) expect(['INSERT']).toContain(q);
    }
    expect(order.filter((q) => q === 'COMMIT')).toHaveLength(2);
  });
});

describe('answers that change nothing', () => {
  it.each([
    { name: 'status 404', next: answer({ status: 404 }), refresh: { message: 'Update config failed', messageType: 'warning' } },
    { name: 'status 200 without JSON', next: answer({ data: null }), refresh: { message: 'Update config failed', messageType: 'error' } },
    { name: 'status 200 with a JSON array', next: answer({ data: [1] }), refresh: { message: 'Update config failed', messageType: 'error' } },
    { name: 'a failed download', next: '[CONFIG_LOAD] BOTH_FAILED: primary=TIMEOUT, accelerator=x', refresh: { message: 'Update config failed', messageType: 'error' } },
  ])('$name leaves the stored subscription as it was', async ({ next, refresh }) => {
    const { server, subs, configs } = await dbPage();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const id = (await import_subscription(URL_A)) ?? '';
    const before = [subs(), configs()];
    server.next = next;
    expect(await import_subscription(URL_A, 'New')).toBeUndefined();
    expect(await refresh_subscription_once(id)).toEqual(refresh);
    expect([subs(), configs()]).toEqual(before);
  });
});

describe('import', () => {
  it('fetches once for two imports of one URL started together', async () => {
    const { host } = await dbPage();
    const [a, b] = await Promise.all([import_subscription(URL_A, 'one'), import_subscription(URL_A, 'two')]);
    expect(a).toBe(b);
    expect(host.callsOf('fetch_config_staged')).toHaveLength(1);
    expect(host.callsOf('fetch_config_staged')[0]?.args).toEqual({
      url: URL_A,
      userAgent: 'SFW/1.4.43 (windows x86_64 10.0.22631; sing-box 1.14.1; language zh-CN)',
    });
  });

  it.each([
    { stored: 'MyAgent/2 ', agent: 'MyAgent/2 ' },
    { stored: 'default', agent: 'SFW/1.4.43 (windows x86_64 10.0.22631; sing-box 1.14.1; language zh-CN)' },
    { stored: '  ', agent: 'SFW/1.4.43 (windows x86_64 10.0.22631; sing-box 1.14.1; language zh-CN)' },
  ])('uses the agent $agent for the stored choice "$stored"', async ({ stored, agent }) => {
    await dbPage({ user_agent_key: stored });
    expect(await request_user_agent()).toBe(agent);
  });

  it('never takes a downloaded configuration into the page: its statements name the staged text, which goes once stored', async () => {
    const { host, sql, configs } = await dbPage();
    const a = await import_subscription(URL_A);
    expect(await refresh_subscription_once(a as string)).toEqual({ message: 'Update config success', messageType: 'success' });
    const written = sql.statements.filter((s) => s.query === SQL.insert_config || s.query === SQL.update_config);
    expect(written.map((s) => s.values[s.query === SQL.insert_config ? 1 : 0])).toEqual([
      { staged_text: 'staged-1' },
      { staged_text: 'staged-2' },
    ]);
    expect(configs()).toEqual([{ identifier: a, config_content: JSON.stringify(CONFIG) }]);
    expect(sql.staged.size).toBe(0);
    // No call of the page carries the configuration or its text.
    expect(JSON.stringify(host.calls)).not.toContain('vmess');
  });

  it('stores nothing when the staged text is gone before the statement runs, and says why', async () => {
    const { host, sql, subs } = await dbPage();
    host.handle('fetch_config_staged', () => {
      const answer = sql.stagedAnswer({ data: CONFIG, headers: {}, status: 200 });
      sql.staged.clear();
      return answer;
    });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await expect(import_subscription(URL_A)).rejects.toThrow(/the staged text staged-1 is gone/);
    expect(subs()).toEqual([]);
  });

  it('refuses file addresses: local files come only from a drop', async () => {
    const { host, files, subs } = await dbPage();
    files.set('/etc/secret.json', '{"outbounds":[]}');
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(await import_subscription('file:///etc/secret.json')).toBeUndefined();
    expect(await import_subscription('FILE:///etc/secret.json')).toBeUndefined();
    expect(host.callsOf('plugin:fs|read_text_file')).toEqual([]);
    expect(subs()).toEqual([]);
    expect(err).toHaveBeenCalledWith(expect.stringMatching(/^\[import\] error total=\d+ms err=local files can only be added by dropping them url=file:/));
  });
});

describe('console lines of an import', () => {
  const SECRET_URL = 'https://sub.example.test:8443/api/v1/client/subscribe?token=s3cr3t';
  const SHOWN = 'https://sub.example.test:8443 (path+query 37 chars)';

  it.each([
    { name: 'a stored answer', next: answer(), level: 'info' as const },
    { name: 'a non-200 answer', next: answer({ status: 403 }), level: 'warn' as const },
    { name: 'an answer without a configuration', next: answer({ data: null }), level: 'error' as const },
    { name: 'a failed download', next: 'CONNECT_ERROR(refused)', level: 'error' as const },
  ])('name the URL by scheme, host and length only, for $name', async ({ next, level }) => {
    const { server } = await dbPage();
    const lines: string[] = [];
    for (const l of ['info', 'warn', 'error', 'log', 'debug'] as const) {
      vi.spyOn(console, l).mockImplementation((...args: unknown[]) => void lines.push(`${l} ${args.map(String).join(' ')}`));
    }
    server.next = next;
    await import_subscription(SECRET_URL);
    expect(lines.join('\n')).not.toMatch(/s3cr3t|subscribe|api\/v1/);
    expect(lines.filter((l) => l.startsWith(`${level} [import]`)).some((l) => l.includes(`url=${SHOWN}`))).toBe(true);
  });

  it('a malformed escape in the answer\'s file name gives the default name instead of failing', async () => {
    const { server, subs } = await dbPage();
    server.next = answer({ headers: { 'content-disposition': 'attachment; filename="100%.json"' } });
    expect(await import_subscription(URL_A)).toBeDefined();
    expect(subs().map((r) => r.name)).toEqual(['配置']);
  });
});

describe('dropped files', () => {
  it('adds the first dropped file as a new local subscription each time, only when local files are on', async () => {
    const { host, files, subs, configs, store } = await dbPage({ support_local_file_key: true });
    files.set('C:\\Users\\me\\sub.json', '{"outbounds":[{"tag":"x"}]}');
    await import_dropped_files(['C:\\Users\\me\\sub.json', 'C:\\other.json']);
    await import_dropped_files(['C:\\Users\\me\\sub.json']);
    expect(host.callsOf('plugin:fs|read_text_file').map((c) => c.args.path)).toEqual(['C:\\Users\\me\\sub.json', 'C:\\Users\\me\\sub.json']);
    expect(subs().map((r) => [r.name, r.subscription_url, r.used_traffic, r.total_traffic, r.expire_time])).toEqual([
      ['sub.json', 'file://C:\\Users\\me\\sub.json', 0, 1125899906842624, LOCAL_FILE_EXPIRE_MS],
      ['sub.json', 'file://C:\\Users\\me\\sub.json', 0, 1125899906842624, LOCAL_FILE_EXPIRE_MS],
    ]);
    expect(configs().map((c) => c.config_content)).toEqual(['{"outbounds":[{"tag":"x"}]}', '{"outbounds":[{"tag":"x"}]}']);

    store.files.get('settings.json')?.set('support_local_file_key', false);
    const log = vi.spyOn(console, 'log');
    await import_dropped_files(['C:\\Users\\me\\sub.json']);
    expect(log).toHaveBeenCalledWith('Local file import is disabled');
    expect(subs()).toHaveLength(2);
  });

  it.each([
    { content: undefined, why: 'a file that cannot be read' },
    { content: '{"outbounds": [', why: 'a file that is not JSON' },
    { content: 'null', why: 'a file without a configuration' },
  ])('adds nothing for $why', async ({ content }) => {
    const { files, subs } = await dbPage({ support_local_file_key: true });
    if (content !== undefined) files.set('/home/me/sub.json', content);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await import_dropped_files(['/home/me/sub.json']);
    expect(subs()).toEqual([]);
  });

  it('a refresh of a local subscription reads its file again, and reports a file error by its text', async () => {
    const { files, subs, host } = await dbPage({ support_local_file_key: true });
    host.handle('plugin:os|os_type', () => 'linux');
    files.set('/home/me/sub.json', '{"outbounds":[]}');
    await import_dropped_files(['/home/me/sub.json']);
    const id = subs()[0]?.identifier ?? '';
    files.delete('/home/me/sub.json');
    expect(await refresh_subscription_once(id)).toEqual({ message: 'failed to open file at path: /home/me/sub.json', messageType: 'error' });
    expect(await refresh_subscription_once('gone')).toEqual({ message: 'Config not exist', messageType: 'error' });
  });
});
