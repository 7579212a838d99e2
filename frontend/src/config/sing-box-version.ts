/** The engine version the front end is built for, and the template version that goes with it. */

/** From the application's build (app-config/engine.json), as "v1.14.1". */
export const SINGBOX_VERSION = `v${__ENGINE_VERSION__}`;

export interface SingBoxVersion {
  major: number;
  minor: number;
  patch: number;
  prerelease?: string;
}

const VERSION_RE = /^v?(\d+)\.(\d+)\.(\d+)(?:-([A-Za-z0-9]+(?:[.-][A-Za-z0-9]+)*))?$/;

/** "v1.14.1", "1.13.9-beta.1", ...; anything else fails. */
export function parse_singbox_version(text: string): SingBoxVersion {
  const m = VERSION_RE.exec(text);
  if (!m) throw new Error(`invalid sing-box version "${text}"`);
  const v: SingBoxVersion = { major: Number(m[1]), minor: Number(m[2]), patch: Number(m[3]) };
  if (m[4] !== undefined) v.prerelease = m[4];
  return v;
}

/** The template version for an engine version; the prerelease plays no part. */
export function template_version_for(text: string): string {
  const { major, minor, patch } = parse_singbox_version(text);
  if (major === 1 && minor === 14) return '1.14';
  if (major === 1 && minor === 13 && patch >= 8) return '1.13.8';
  if (major === 1 && minor === 13) return '1.13';
  if (major === 1 && minor === 12) return '1.12';
  throw new Error(`unsupported sing-box version ${text} — add a template mapping in src/utils/sing-box-version`);
}

/** Computed once when the page loads: a build whose engine version has no mapping cannot start. */
export const TEMPLATE_VERSION = template_version_for(SINGBOX_VERSION);
