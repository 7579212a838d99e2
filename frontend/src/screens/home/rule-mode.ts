/**
 * The rules/global switch. The mode is a setting that the configuration builder reads: changing it
 * rebuilds the configuration and reloads a running engine; the engine's own mode is never asked
 * to change.
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { toast } from '../../frame/toast';
import { translate } from '../../utils/i18n';
import { read_setting, write_setting, SETTING_KEYS, type RuleMode } from '../../utils/settings-store';

export const RULE_MODES: readonly RuleMode[] = ['rules', 'global'];

/**
 * The mode to show: any stored value as it is; an unset key gets "rules", stored. A failed read
 * is logged and also gets "rules" (stored when the store lets it).
 */
export async function initialize_rule_mode(): Promise<string> {
  let stored: unknown;
  try {
    stored = await read_setting(SETTING_KEYS.rule_mode_key);
  } catch (err) {
    console.error('获取规则模式发生错误:', err);
    await write_setting(SETTING_KEYS.rule_mode_key, 'rules').catch((e: unknown) => console.error('获取规则模式发生错误:', e));
    return 'rules';
  }
  if (stored === undefined || stored === null) {
    await write_setting(SETTING_KEYS.rule_mode_key, 'rules');
    return 'rules';
  }
  return String(stored);
}

export interface RuleModeControl {
  /** "rules" until the store has been read. */
  selectedMode: string;
  changeMode(mode: RuleMode): Promise<void>;
}

/**
 * `afterChange` runs after every stored change, also for the mode already shown (the home screen
 * reconnects a running engine there).
 */
export function useRuleMode(afterChange: () => unknown): RuleModeControl {
  const [selectedMode, setSelectedMode] = useState<string>('rules');
  // The mode on the switch, for going back to it when a new choice cannot be stored.
  const shown = useRef('rules');
  const show = useCallback((mode: string) => {
    shown.current = mode;
    setSelectedMode(mode);
  }, []);
  useEffect(() => {
    let live = true;
    initialize_rule_mode().then(
      (mode) => {
        if (live) show(mode);
      },
      (err: unknown) => console.error('获取规则模式发生错误:', err),
    );
    return () => {
      live = false;
    };
  }, [show]);
  const choices = useRef(0);
  const changeMode = useCallback(
    async (mode: RuleMode) => {
      const previous = shown.current;
      const choice = ++choices.current;
      show(mode);
      try {
        await write_setting(SETTING_KEYS.rule_mode_key, mode);
      } catch (err) {
        // The mode is not stored: the switch goes back, unless another choice came meanwhile.
        if (choice === choices.current) show(previous);
        toast.error(translate('setting_save_failed', { reason: errorText(err) }));
        throw err;
      }
      await afterChange();
    },
    [afterChange, show],
  );
  return { selectedMode, changeMode };
}
