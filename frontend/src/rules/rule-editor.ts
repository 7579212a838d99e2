/**
 * The rules screen's working state and its changes, apart from the drawing: the three sets as
 * loaded, the add, edit and delete flows with their stored writes, and the messages they show.
 *
 * A set that could not be read (a store failure, or a stored text that is not a rule set) is
 * locked: it is not shown as empty, and no change is written over it.
 */

import { errorText } from '../bridge';
import { is_ip_or_range } from '../config/engine-forms';
import type { MessageKey, PlaceholderValues } from '../utils/i18n';
import {
  empty_custom_rulesets,
  insert_custom_rule,
  read_custom_ruleset,
  remove_custom_rule,
  replace_custom_rule,
  RULE_ACTIONS,
  save_custom_ruleset,
  split_rule_input,
  type CustomRuleSets,
  type RuleAction,
  type RuleKind,
  type RuleRow,
} from './custom-rules';
import { Store } from '../utils/store';

export type Notify = (kind: 'success' | 'error', key: MessageKey, values?: PlaceholderValues) => void;

export interface RuleEditorState {
  loaded: boolean;
  sets: CustomRuleSets;
  /** Actions whose stored set could not be read; they are shown as such and never written. */
  locked: RuleAction[];
  /** Whether the store itself failed while loading: then every action is locked. */
  loadFailed: boolean;
  /** The action and kind whose rows appear highlighted after the latest add or edit. */
  fresh?: { action: RuleAction; kind: RuleKind; at: number };
}

export class RuleEditor {
  private readonly current = new Store<RuleEditorState>({ loaded: false, sets: empty_custom_rulesets(), locked: [], loadFailed: false });
  private freshCount = 0;

  constructor(private readonly notify: Notify) {}

  get state(): RuleEditorState {
    return this.current.get();
  }

  subscribe(fn: () => void): () => void {
    return this.current.subscribe(fn);
  }

  private update(patch: Partial<RuleEditorState>): void {
    this.current.set({ ...this.current.get(), ...patch });
  }

  /** Reads the three sets at the same time; the lists appear when all three have arrived. */
  async load(): Promise<void> {
    let stored;
    try {
      stored = await Promise.all(RULE_ACTIONS.map((a) => read_custom_ruleset(a)));
    } catch (err) {
      console.error('Failed to load rules:', errorText(err));
      this.notify('error', 'load_rules_failed');
      this.update({ loaded: true, loadFailed: true, locked: [...RULE_ACTIONS] });
      return;
    }
    const sets = empty_custom_rulesets();
    const locked: RuleAction[] = [];
    RULE_ACTIONS.forEach((action, i) => {
      const s = stored[i];
      if (s?.readable) sets[action] = s.set;
      else locked.push(action);
    });
    if (locked.length > 0) this.notify('error', 'load_rules_failed');
    this.update({ loaded: true, sets, locked });
  }

  /** Refuses a change touching a locked action, with the reason shown. */
  private refuseLocked(actions: RuleAction[]): boolean {
    if (this.current.get().loadFailed) {
      this.notify('error', 'load_rules_failed');
      return true;
    }
    if (!actions.some((a) => this.current.get().locked.includes(a))) return false;
    this.notify('error', 'load_rules_failed');
    return true;
  }

  /** The rows of this action and kind that appear from now on start highlighted. */
  private nextFresh(action: RuleAction, kind: RuleKind): RuleEditorState['fresh'] {
    return { action, kind, at: ++this.freshCount };
  }

  /**
   * After a write that failed: the sets of these actions as the store holds them now (a write
   * the store could not save is not kept there), or as they were before when they cannot be read.
   */
  private async showStored(actions: RuleAction[], before: CustomRuleSets, err: unknown): Promise<void> {
    console.error('Failed to save rules:', errorText(err));
    this.notify('error', 'setting_save_failed', { reason: errorText(err) });
    const restored = await Promise.all(
      actions.map(async (a) => {
        try {
          const stored = await read_custom_ruleset(a);
          return stored.readable ? stored.set : before[a];
        } catch {
          return before[a];
        }
      }),
    );
    const sets = { ...this.current.get().sets };
    actions.forEach((a, i) => {
      sets[a] = restored[i] ?? before[a];
    });
    this.update({ sets });
  }

  /**
   * Adds the entries of the add field. Answers whether they were added and stored, so the field
   * can be cleared.
   */
  async add(action: RuleAction, kind: RuleKind, text: string): Promise<boolean> {
    const pieces = split_rule_input(text);
    if (pieces.length === 0) {
      this.notify('error', 'input_empty');
      return false;
    }
    // The engine refuses the whole configuration for one IP entry it cannot read: the entry is
    // refused here, naming the piece.
    const bad = kind === 'ip_cidr' ? pieces.find((p) => !is_ip_or_range(p)) : undefined;
    if (bad !== undefined) {
      this.notify('error', 'rule_invalid_ip', { v: bad });
      return false;
    }
    if (this.refuseLocked([action])) return false;
    let sets = this.current.get().sets;
    let added = 0;
    let dupes = 0;
    let conflict = false;
    for (const piece of pieces) {
      const result = insert_custom_rule(sets, action, kind, piece);
      if (!result) {
        dupes++;
        continue;
      }
      sets = result.sets;
      added++;
      if (result.conflict) conflict = true;
    }
    if (added === 0) {
      this.notify('error', 'rule_exists');
      return false;
    }
    const before = this.current.get().sets;
    this.update({ sets, fresh: this.nextFresh(action, kind) });
    try {
      await save_custom_ruleset(action, sets[action]);
    } catch (err) {
      await this.showStored([action], before, err);
      return false;
    }
    if (added > 1 || dupes > 0) this.notify('success', 'rules_bulk_added', { added, dupes });
    else if (conflict) this.notify('success', 'rule_conflict_other_action');
    else this.notify('success', 'add_success');
    return true;
  }

  /** Saves the edit sheet. Answers whether the sheet may close. */
  async edit(row: RuleRow, action: RuleAction, kind: RuleKind, rawValue: string): Promise<boolean> {
    const value = rawValue.trim();
    if (value === '') {
      this.notify('error', 'input_empty');
      return false;
    }
    if (kind === 'ip_cidr' && !is_ip_or_range(value)) {
      this.notify('error', 'rule_invalid_ip', { v: value });
      return false;
    }
    const outcome = replace_custom_rule(this.current.get().sets, row, action, kind, value);
    if (outcome.change === 'none') return true;
    if (this.refuseLocked([row.action, action])) return false;
    if (outcome.change === 'exists') {
      this.notify('error', 'rule_exists');
      return false;
    }
    const before = this.current.get().sets;
    this.update({ sets: outcome.sets, fresh: this.nextFresh(action, kind) });
    const actions = row.action === action ? [action] : [row.action, action];
    const writes = await Promise.allSettled(actions.map((a) => save_custom_ruleset(a, outcome.sets[a])));
    const failed = writes.find((w): w is PromiseRejectedResult => w.status === 'rejected');
    if (failed) {
      await this.showStored(actions, before, failed.reason);
      return false;
    }
    this.notify('success', outcome.conflict ? 'rule_conflict_other_action' : 'save_success');
    return true;
  }

  /** Deletes a rule at once; the success is shown once the write has been done. */
  async remove(row: RuleRow): Promise<void> {
    if (this.refuseLocked([row.action])) return;
    const before = this.current.get().sets;
    const sets = remove_custom_rule(before, row.action, row.kind, row.value);
    this.update({ sets });
    try {
      await save_custom_ruleset(row.action, sets[row.action]);
    } catch (err) {
      await this.showStored([row.action], before, err);
      return;
    }
    this.notify('success', 'delete_success');
  }
}
