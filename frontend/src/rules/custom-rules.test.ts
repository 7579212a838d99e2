import { describe, expect, it, vi } from 'vitest';
import { fakePage } from '../test-support/page';
import {
  compatible_kinds,
  empty_custom_rulesets,
  filter_rule_rows,
  flatten_custom_rules,
  insert_custom_rule,
  load_custom_ruleset,
  replace_custom_rule,
  save_custom_ruleset,
  split_rule_input,
  type CustomRuleSets,
} from './custom-rules';
import { RuleEditor, type Notify } from './rule-editor';

function sets(partial: Partial<Record<keyof CustomRuleSets, Partial<CustomRuleSets['direct']>>>): CustomRuleSets {
  const s = empty_custom_rulesets();
  for (const [action, lists] of Object.entries(partial)) Object.assign(s[action as keyof CustomRuleSets], lists);
  return s;
}

function editorOn(settings: Record<string, unknown>) {
  const page = fakePage(settings);
  const notes: string[] = [];
  const notify: Notify = (kind, key, values) => notes.push(`${kind} ${key}${values ? ' ' + JSON.stringify(values) : ''}`);
  const editor = new RuleEditor(notify);
  return { ...page, editor, notes };
}

describe('stored rule sets', () => {
  it.each([
    { stored: undefined, expected: { domain: [], domain_suffix: [], ip_cidr: [] } },
    { stored: '', expected: { domain: [], domain_suffix: [], ip_cidr: [] } },
    { stored: '{"domain":["a.com"],"domain_suffix":[".b.com"]}', expected: { domain: ['a.com'], domain_suffix: ['.b.com'], ip_cidr: [] } },
    { stored: '{"domain":"a.com","ip_cidr":["10.0.0.0/8"]}', expected: { domain: [], domain_suffix: [], ip_cidr: ['10.0.0.0/8'] } },
    { stored: '{"domain":[', expected: { domain: [], domain_suffix: [], ip_cidr: [] } },
    { stored: '[1,2]', expected: { domain: [], domain_suffix: [], ip_cidr: [] } },
  ])('$stored loads for the builder as $expected', async ({ stored, expected }) => {
    fakePage(stored === undefined ? {} : { custom_ruleset_direct: stored });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(await load_custom_ruleset('direct')).toEqual(expected);
  });

  it('saves compact JSON with the three lists in order, and loads it back unchanged', async () => {
    const { store } = fakePage();
    const set = { ip_cidr: ['192.168.1.0/24'], domain_suffix: ['.Example.com'], domain: ['b.com', 'a.com'] };
    await save_custom_ruleset('reject', set);
    expect(store.savedContents()?.custom_ruleset_reject).toBe(
      '{"domain":["b.com","a.com"],"domain_suffix":[".Example.com"],"ip_cidr":["192.168.1.0/24"]}',
    );
    expect(await load_custom_ruleset('reject')).toEqual(set);
  });
});

describe('rule operations', () => {
  it('lists rows by action, kind, then value, without reordering what is stored', () => {
    const s = sets({ proxy: { domain: ['z.com'] }, direct: { ip_cidr: ['10.0.0.0/8'], domain: ['b.com', 'A.com', 'a.com'] } });
    expect(flatten_custom_rules(s).map((r) => `${r.action} ${r.kind} ${r.value}`)).toEqual([
      'direct domain a.com',
      'direct domain A.com',
      'direct domain b.com',
      'direct ip_cidr 10.0.0.0/8',
      'proxy domain z.com',
    ]);
    expect(s.direct.domain).toEqual(['b.com', 'A.com', 'a.com']);
  });

  it('filters on the value only, case-insensitively', () => {
    const rows = flatten_custom_rules(sets({ direct: { domain: ['example.com', 'other.org'] } }));
    expect(filter_rule_rows(rows, '  EXAMPLE ').map((r) => r.value)).toEqual(['example.com']);
    expect(filter_rule_rows(rows, 'direct')).toEqual([]);
    expect(filter_rule_rows(rows, '   ')).toHaveLength(2);
  });

  it('finds a conflict in another action whatever the kind, and refuses exact duplicates only', () => {
    const s = sets({ reject: { domain_suffix: ['example.com'] }, proxy: { domain: ['example.com'] } });
    const r = insert_custom_rule(s, 'direct', 'domain', 'example.com');
    expect(r?.conflict).toBe('reject');
    expect(r?.sets.reject.domain_suffix).toEqual(['example.com']);
    expect(insert_custom_rule(r!.sets, 'direct', 'domain', 'example.com')).toBeUndefined();
    expect(insert_custom_rule(r!.sets, 'direct', 'domain', 'Example.com')?.conflict).toBeUndefined();
  });

  it.each([
    { to: ['direct', 'domain', 'a.com'], change: 'none' },
    { to: ['direct', 'domain_suffix', 'a.com'], change: 'replaced' },
    { to: ['direct', 'domain', 'b.com'], change: 'exists' },
    { to: ['proxy', 'domain', 'a.com'], change: 'replaced' },
  ] as const)('replacing direct/domain/a.com by $to gives $change', ({ to, change }) => {
    const s = sets({ direct: { domain: ['a.com', 'b.com'] } });
    const out = replace_custom_rule(s, { action: 'direct', kind: 'domain', value: 'a.com' }, to[0], to[1], to[2]);
    expect(out.change).toBe(change);
    if (out.change === 'replaced') {
      expect(out.sets[to[0]][to[1]]).toContain('a.com');
      expect(flatten_custom_rules(out.sets)).toHaveLength(2);
    }
  });

  it('splits entries at commas and line breaks', () => {
    expect(split_rule_input(' a.com,, b.com\n\r\nc.com , ,\n')).toEqual(['a.com', 'b.com', 'c.com']);
    expect(compatible_kinds('domain_suffix')).toEqual(['domain', 'domain_suffix']);
    expect(compatible_kinds('ip_cidr')).toEqual(['ip_cidr']);
  });
});

describe('rule editor', () => {
  it.each([
    { text: 'a.com, b.com', before: [], stored: ['a.com', 'b.com'], note: 'success rules_bulk_added {"added":2,"dupes":0}' },
    { text: 'a.com,a.com', before: [], stored: ['a.com'], note: 'success rules_bulk_added {"added":1,"dupes":1}' },
    { text: '  c.com  ', before: ['a.com'], stored: ['a.com', 'c.com'], note: 'success add_success' },
    { text: 'a.com', before: ['a.com'], stored: undefined, note: 'error rule_exists' },
    { text: ' ,\n ', before: [], stored: undefined, note: 'error input_empty' },
  ])('adding "$text" as direct suffixes', async ({ text, before, stored, note }) => {
    const initial = before.length ? { custom_ruleset_direct: JSON.stringify({ domain: [], domain_suffix: before, ip_cidr: [] }) } : {};
    const { editor, notes, store } = editorOn(initial);
    await editor.load();
    const ok = await editor.add('direct', 'domain_suffix', text);
    expect(ok).toBe(stored !== undefined);
    expect(notes).toEqual([note]);
    const saved = store.savedContents()?.custom_ruleset_direct;
    if (stored === undefined) expect(saved).toBeUndefined();
    else expect(JSON.parse(saved as string)).toEqual({ domain: [], domain_suffix: stored, ip_cidr: [] });
  });

  it('reports a conflict with another action, unless several entries were added', async () => {
    const { editor, notes } = editorOn({ custom_ruleset_reject: '{"domain":[],"domain_suffix":["example.com"],"ip_cidr":[]}' });
    await editor.load();
    await editor.add('direct', 'domain', 'example.com');
    await editor.add('proxy', 'domain', 'example.com, new.com');
    expect(notes).toEqual(['success rule_conflict_other_action', 'success rules_bulk_added {"added":2,"dupes":0}']);
  });

  it('an edit moving a rule between actions writes both sets; an unchanged edit writes nothing', async () => {
    const { editor, notes, store, host } = editorOn({ custom_ruleset_direct: '{"domain":["a.com"],"domain_suffix":[],"ip_cidr":[]}' });
    await editor.load();
    const row = { action: 'direct', kind: 'domain', value: 'a.com' } as const;
    expect(await editor.edit(row, 'direct', 'domain', ' a.com ')).toBe(true);
    expect(host.callsOf('plugin:store|set')).toHaveLength(0);
    expect(await editor.edit(row, 'proxy', 'domain', 'a.com')).toBe(true);
    expect(store.savedContents()).toMatchObject({
      custom_ruleset_direct: '{"domain":[],"domain_suffix":[],"ip_cidr":[]}',
      custom_ruleset_proxy: '{"domain":["a.com"],"domain_suffix":[],"ip_cidr":[]}',
    });
    expect(notes).toEqual(['success save_success']);
  });

  it('keeps an unreadable stored set as it is and refuses to write over it', async () => {
    const broken = '{"domain":["a.com"],"domain_suffix":[';
    const { editor, notes, store } = editorOn({ custom_ruleset_proxy: broken, custom_ruleset_direct: '{"domain":["d.com"]}' });
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await editor.load();
    expect(err.mock.calls[0]?.[0]).toBe('解析自定义规则集失败:');
    expect(editor.state.locked).toEqual(['proxy']);
    expect(await editor.add('proxy', 'domain', 'b.com')).toBe(false);
    expect(await editor.edit({ action: 'direct', kind: 'domain', value: 'd.com' }, 'proxy', 'domain', 'd.com')).toBe(false);
    expect(notes).toEqual(['error load_rules_failed', 'error load_rules_failed', 'error load_rules_failed']);
    expect(store.contents().custom_ruleset_proxy).toBe(broken);
    // Other actions stay editable; a set missing a list is written back whole.
    expect(await editor.add('direct', 'ip_cidr', '10.0.0.0/8')).toBe(true);
    expect(store.contents().custom_ruleset_direct).toBe('{"domain":["d.com"],"domain_suffix":[],"ip_cidr":["10.0.0.0/8"]}');
  });

  it.each([
    { name: 'a prefix longer than IPv4 allows', entry: '192.0.2.0/33', bad: '192.0.2.0/33' },
    { name: 'a prefix longer than IPv6 allows', entry: '2001:db8::/129', bad: '2001:db8::/129' },
    { name: 'a text that is no address', entry: 'not-an-ip', bad: 'not-an-ip' },
    { name: 'one bad piece among good ones', entry: '10.0.0.0/8, 300.1.1.1, 2001:db8::1', bad: '300.1.1.1' },
  ])('refuses an IP entry the engine could not read, naming it, and stores nothing: $name', async ({ entry, bad }) => {
    const { editor, notes, host } = editorOn({});
    await editor.load();
    expect(await editor.add('direct', 'ip_cidr', entry)).toBe(false);
    expect(await editor.edit({ action: 'direct', kind: 'ip_cidr', value: '10.0.0.0/8' }, 'direct', 'ip_cidr', bad)).toBe(false);
    expect(notes).toEqual([`error rule_invalid_ip {"v":"${bad}"}`, `error rule_invalid_ip {"v":"${bad}"}`]);
    expect(host.callsOf('plugin:store|set')).toHaveLength(0);
  });

  it('accepts addresses and ranges of both families', async () => {
    const { editor, store } = editorOn({});
    await editor.load();
    expect(await editor.add('proxy', 'ip_cidr', '192.0.2.1, 192.0.2.0/24, 2001:db8::/32, ::1')).toBe(true);
    expect(store.contents().custom_ruleset_proxy).toBe('{"domain":[],"domain_suffix":[],"ip_cidr":["192.0.2.1","192.0.2.0/24","2001:db8::/32","::1"]}');
  });

  it('after a failed load writes nothing at all', async () => {
    const { editor, notes, host } = editorOn({});
    host.handle('plugin:store|get', () => {
      throw 'store unavailable';
    });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await editor.load();
    expect(await editor.add('direct', 'domain', 'a.com')).toBe(false);
    expect(notes).toEqual(['error load_rules_failed', 'error load_rules_failed']);
    expect(host.callsOf('plugin:store|set')).toHaveLength(0);
  });

  it('reports a delete only once it is written, and a failed write as a failure', async () => {
    const { editor, notes, host, store } = editorOn({ custom_ruleset_reject: '{"domain":["a.com","b.com"],"domain_suffix":[],"ip_cidr":[]}' });
    await editor.load();
    let release: () => void = () => undefined;
    host.handle('plugin:store|save', () => new Promise<null>((resolve) => (release = () => resolve(null))));
    const done = editor.remove({ action: 'reject', kind: 'domain', value: 'a.com' });
    await vi.waitFor(() => expect(host.callsOf('plugin:store|save')).toHaveLength(1));
    expect(flatten_custom_rules(editor.state.sets).map((r) => r.value)).toEqual(['b.com']);
    expect(notes).toEqual([]);
    release();
    await done;
    expect(notes).toEqual(['success delete_success']);
    expect(store.contents().custom_ruleset_reject).toBe('{"domain":["b.com"],"domain_suffix":[],"ip_cidr":[]}');

  });

  it.each([
    { name: 'an add', change: (e: RuleEditor) => e.add('reject', 'domain', 'c.com, d.com') },
    { name: 'a delete', change: (e: RuleEditor) => e.remove({ action: 'reject', kind: 'domain', value: 'a.com' }) },
    { name: 'an edit within the action', change: (e: RuleEditor) => e.edit({ action: 'reject', kind: 'domain', value: 'a.com' }, 'reject', 'domain_suffix', 'a.com') },
    { name: 'an edit to another action', change: (e: RuleEditor) => e.edit({ action: 'reject', kind: 'domain', value: 'a.com' }, 'proxy', 'domain', 'a.com') },
  ])('after $name the store could not save, the screen shows the stored rules again with the reason', async ({ change }) => {
    const stored = { custom_ruleset_reject: '{"domain":["a.com","b.com"],"domain_suffix":[],"ip_cidr":[]}' };
    const { editor, notes, store } = editorOn(stored);
    await editor.load();
    const shown = () => flatten_custom_rules(editor.state.sets).map((r) => `${r.action} ${r.kind} ${r.value}`);
    const before = shown();
    store.failSave = 'disk full';
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await change(editor);
    expect(shown()).toEqual(before);
    expect(notes).toEqual(['error setting_save_failed {"reason":"disk full"}']);
    expect(store.contents()).toEqual(stored);
  });
});
