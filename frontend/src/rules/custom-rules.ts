/**
 * The user's custom routing rules: for each action (reject, direct, proxy) a set of exact
 * domains, domain suffixes and IP ranges, stored in the settings store as compact JSON text under
 * `custom_ruleset_<action>`. The builder reads them at every build; the rules screen edits them.
 *
 * Every operation on sets here works on copies.
 */

import { errorText } from '../bridge';
import { CUSTOM_RULESET_PREFIX, read_setting, write_setting } from '../utils/settings-store';

/** In priority order: the engine applies the first rule that matches. */
export const RULE_ACTIONS = ['reject', 'direct', 'proxy'] as const;
export type RuleAction = (typeof RULE_ACTIONS)[number];

export const RULE_KINDS = ['domain', 'domain_suffix', 'ip_cidr'] as const;
export type RuleKind = (typeof RULE_KINDS)[number];

export interface CustomRuleSet {
  domain: string[];
  domain_suffix: string[];
  ip_cidr: string[];
}

export type CustomRuleSets = Record<RuleAction, CustomRuleSet>;

/** One rule as the screen lists it; the three members together identify it. */
export interface RuleRow {
  action: RuleAction;
  kind: RuleKind;
  value: string;
}

export function kind_family(kind: RuleKind): 'ip' | 'domain' {
  return kind === 'ip_cidr' ? 'ip' : 'domain';
}

/** The kinds a rule of this kind may be changed into: those of its family, in kind order. */
export function compatible_kinds(kind: RuleKind): RuleKind[] {
  return RULE_KINDS.filter((k) => kind_family(k) === kind_family(kind));
}

export function custom_ruleset_key(action: RuleAction): string {
  return CUSTOM_RULESET_PREFIX + action;
}

export function empty_custom_ruleset(): CustomRuleSet {
  return { domain: [], domain_suffix: [], ip_cidr: [] };
}

export function empty_custom_rulesets(): CustomRuleSets {
  return { reject: empty_custom_ruleset(), direct: empty_custom_ruleset(), proxy: empty_custom_ruleset() };
}

/** The stored form: the three lists in kind order, no white space. */
export function custom_ruleset_text(set: CustomRuleSet): string {
  return JSON.stringify({ domain: set.domain, domain_suffix: set.domain_suffix, ip_cidr: set.ip_cidr });
}

/** What a stored value holds: a set, or a text that is not one (kept so it is never overwritten). */
export type StoredRuleSet = { readable: true; set: CustomRuleSet } | { readable: false; raw: string; error: string };

/**
 * Interprets a stored value. Absent or empty is the empty set; an object gets an empty list for
 * each member that is not a list. Anything else is unreadable.
 */
export function parse_custom_ruleset(value: unknown): StoredRuleSet {
  if (value === undefined || value === null || value === '') return { readable: true, set: empty_custom_ruleset() };
  const raw = typeof value === 'string' ? value : JSON.stringify(value);
  let parsed: unknown;
  try {
    parsed = typeof value === 'string' ? JSON.parse(value) : value;
  } catch (err) {
    return { readable: false, raw, error: errorText(err) };
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    return { readable: false, raw, error: 'not a rule set object' };
  }
  const obj = parsed as Record<string, unknown>;
  const list = (v: unknown) => (Array.isArray(v) ? (v as string[]) : []);
  return { readable: true, set: { domain: list(obj.domain), domain_suffix: list(obj.domain_suffix), ip_cidr: list(obj.ip_cidr) } };
}

/** Reads the stored set of an action; an unreadable value is reported on the console. */
export async function read_custom_ruleset(action: RuleAction): Promise<StoredRuleSet> {
  const stored = parse_custom_ruleset(await read_setting(custom_ruleset_key(action)));
  if (!stored.readable) console.error('解析自定义规则集失败:', stored.error);
  return stored;
}

/**
 * The set of an action as the builder uses it. Never fails because of the stored content: an
 * unreadable value counts as the empty set (and stays in the store as it is).
 */
export async function load_custom_ruleset(action: RuleAction): Promise<CustomRuleSet> {
  const stored = await read_custom_ruleset(action);
  return stored.readable ? stored.set : empty_custom_ruleset();
}

export async function save_custom_ruleset(action: RuleAction, set: CustomRuleSet): Promise<void> {
  await write_setting(custom_ruleset_key(action), custom_ruleset_text(set));
}

const collator = new Intl.Collator();

/** Every rule in display order: by action, then kind, then value (the stored order is untouched). */
export function flatten_custom_rules(sets: CustomRuleSets): RuleRow[] {
  const rows: RuleRow[] = [];
  for (const action of RULE_ACTIONS) {
    for (const kind of RULE_KINDS) {
      const values = [...sets[action][kind]].sort((a, b) => collator.compare(a, b));
      for (const value of values) rows.push({ action, kind, value });
    }
  }
  return rows;
}

/** The rows whose value contains the trimmed, lower-cased filter text; all rows for a blank one. */
export function filter_rule_rows(rows: RuleRow[], filter: string): RuleRow[] {
  const needle = filter.trim().toLowerCase();
  if (needle === '') return rows;
  return rows.filter((r) => r.value.toLowerCase().includes(needle));
}

function with_list(sets: CustomRuleSets, action: RuleAction, kind: RuleKind, list: string[]): CustomRuleSets {
  return { ...sets, [action]: { ...sets[action], [kind]: list } };
}

/**
 * Appends a value to one list. Gives undefined when the value already stands there; otherwise the
 * new sets and the first other action (priority order) holding the same text in any list.
 */
export function insert_custom_rule(
  sets: CustomRuleSets,
  action: RuleAction,
  kind: RuleKind,
  value: string,
): { sets: CustomRuleSets; conflict?: RuleAction } | undefined {
  if (sets[action][kind].includes(value)) return undefined;
  const conflict = RULE_ACTIONS.find((a) => a !== action && RULE_KINDS.some((k) => sets[a][k].includes(value)));
  const next = with_list(sets, action, kind, [...sets[action][kind], value]);
  return conflict ? { sets: next, conflict } : { sets: next };
}

export function remove_custom_rule(sets: CustomRuleSets, action: RuleAction, kind: RuleKind, value: string): CustomRuleSets {
  return with_list(sets, action, kind, sets[action][kind].filter((v) => v !== value));
}

export type ReplaceOutcome =
  | { change: 'none' }
  | { change: 'exists' }
  | { change: 'replaced'; sets: CustomRuleSets; conflict?: RuleAction };

/** Moves a rule to a new action, kind and value: nothing when unchanged, refused onto an existing rule. */
export function replace_custom_rule(
  sets: CustomRuleSets,
  row: RuleRow,
  action: RuleAction,
  kind: RuleKind,
  value: string,
): ReplaceOutcome {
  if (row.action === action && row.kind === kind && row.value === value) return { change: 'none' };
  const inserted = insert_custom_rule(remove_custom_rule(sets, row.action, row.kind, row.value), action, kind, value);
  if (!inserted) return { change: 'exists' };
  return { change: 'replaced', ...inserted };
}

/** The entries of an add field: split at runs of commas and line breaks, trimmed, blanks dropped. */
export function split_rule_input(text: string): string[] {
  return text
    .split(/[,\r\n]+/)
    .map((s) => s.trim())
    .filter((s) => s !== '');
}
