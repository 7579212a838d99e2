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

/**
 * The HTTPS host that serves the rule sets, with paths of the form
 * "/gh/<owner>/<repository>@<branch>/<file>" (the public jsDelivr mirror of GitHub repositories).
 * The engine downloads them through the proxy (the snapshots' "rule-set-download" client).
 */
export const RULE_SET_MIRROR_HOST = 'cdn.jsdelivr.net';

/** How the data files name the rule-set host, so that the host above is the only place it is set. */
const MIRROR_HOST_PLACEHOLDER = '{{RULE_SET_MIRROR_HOST}}';

function snapshot_text(raw: string): string {
  return JSON.stringify(JSON.parse(raw.split(MIRROR_HOST_PLACEHOLDER).join(RULE_SET_MIRROR_HOST)));
}

/** Compact JSON text of each snapshot, members in the order the data files give them. */
const SNAPSHOT_TEXTS: Record<TemplateMode, string> = {
  mixed: snapshot_text(mixedText),
  tun: snapshot_text(tunText),
  'mixed-global': snapshot_text(mixedGlobalText),
  'tun-global': snapshot_text(tunGlobalText),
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
