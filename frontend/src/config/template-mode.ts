import type { RuleMode, UiProxyMode } from '../utils/settings-store';

/** The four templates: by proxy mode (system/manual or TUN) and rule mode (rules or global). */
export type TemplateMode = 'mixed' | 'tun' | 'mixed-global' | 'tun-global';

/** Every loop over all modes goes in this order. */
export const TEMPLATE_MODES = ['mixed', 'tun', 'mixed-global', 'tun-global'] as const satisfies readonly TemplateMode[];

/** TUN selects the TUN pair, system and manual the mixed pair; a stored "global" the global one. */
export function template_mode_for(proxyMode: UiProxyMode, ruleMode: RuleMode | string | undefined): TemplateMode {
  const tun = proxyMode === 'tun';
  if (ruleMode === 'global') return tun ? 'tun-global' : 'mixed-global';
  return tun ? 'tun' : 'mixed';
}

export function is_rules_mode(mode: TemplateMode): boolean {
  return mode === 'mixed' || mode === 'tun';
}

export function is_tun_mode(mode: TemplateMode): boolean {
  return mode === 'tun' || mode === 'tun-global';
}
