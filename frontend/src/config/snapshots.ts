/**
 * The built-in templates: one complete engine configuration per template mode, shipped as data
 * (./snapshots/*.json) and used whenever no remote template is at hand.
 *
 * Every template, remote or built in, offers the builder the same shape: a DNS server tagged
 * "system", the inbounds "mixed" (and "tun" in the TUN modes), the outbounds "direct",
 * "ExitGateway" (selector) and "auto" (urltest) at the first three places, an `experimental`
 * object, and in the rules modes one marker rule per custom-rule action.
 */

import mixedText from './snapshots/mixed.json?raw';
import tunText from './snapshots/tun.json?raw';
import mixedGlobalText from './snapshots/mixed-global.json?raw';
import tunGlobalText from './snapshots/tun-global.json?raw';
import type { TemplateMode } from './template-mode';

/** Where the snapshots were taken from: the maker's template repository at a pinned commit. */
export const TEMPLATE_SNAPSHOT_PIN = {
  repo: 'tavrix/conf-template',
  branch: 'dev',
  commit: '6d0f3c58a91e4b27c0d5f8e2a7b4c1d9e3f60a85',
} as const;

/** The maker's own domain, parent of the marker domains below. */
export const MAKER_DOMAIN = 'tavrix.example';

/**
 * The domain that marks, in a template's route rules, the rule of each custom-rule action. The
 * builder appends the user's rules of that action to the rule whose `domain` list holds it.
 */
export const RULE_MARKER_DOMAINS = {
  reject: `reject-tag.${MAKER_DOMAIN}`,
  direct: `direct-tag.${MAKER_DOMAIN}`,
  proxy: `proxy-tag.${MAKER_DOMAIN}`,
} as const;

/** Compact JSON text of each snapshot, members in the order the data files give them. */
const SNAPSHOT_TEXTS: Record<TemplateMode, string> = {
  mixed: JSON.stringify(JSON.parse(mixedText)),
  tun: JSON.stringify(JSON.parse(tunText)),
  'mixed-global': JSON.stringify(JSON.parse(mixedGlobalText)),
  'tun-global': JSON.stringify(JSON.parse(tunGlobalText)),
};

export function has_builtin_template(mode: string): mode is TemplateMode {
  return Object.prototype.hasOwnProperty.call(SNAPSHOT_TEXTS, mode);
}

/** The compact JSON text of the built-in template of a mode. */
export function builtin_template_text(mode: string): string {
  if (!has_builtin_template(mode)) {
    const pin = TEMPLATE_SNAPSHOT_PIN;
    throw new Error(
      `[template] no built-in fallback for mode="${mode}" (snapshot from ${pin.repo}@${pin.branch} commit ${pin.commit.slice(0, 8)})`,
    );
  }
  return SNAPSHOT_TEXTS[mode];
}

/** A fresh copy of the built-in template of a mode. */
export function builtin_template(mode: TemplateMode): Record<string, unknown> {
  return JSON.parse(builtin_template_text(mode)) as Record<string, unknown>;
}
