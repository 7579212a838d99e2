/**
 * Every plugin operation the front end's sources name is granted by the shell's permission table
 * (app-config/capabilities.json, the same file the shell is built from) to both windows, and none
 * is denied. A call the table refuses would fail in the shell only, at run time.
 */
import { describe, expect, it } from 'vitest';

interface NodeApis {
  readFileSync(p: string, encoding: 'utf8'): string;
  readdirSync(p: string, opts: { recursive: true }): string[];
  resolve(...p: string[]): string;
}

const proc = (globalThis as unknown as { process: { cwd(): string; getBuiltinModule(n: string): unknown } }).process;
const node = {
  ...(proc.getBuiltinModule('node:fs') as object),
  ...(proc.getBuiltinModule('node:path') as object),
} as NodeApis;

interface GrantEntry {
  permission: string;
  commandScope?: number;
}
interface CapabilityFile {
  windows: string[];
  allow: Record<string, GrantEntry[]>;
  deny: Record<string, GrantEntry[]>;
}

const frontend = node.resolve(proc.cwd());
const table = JSON.parse(node.readFileSync(node.resolve(frontend, '../app-config/capabilities.json'), 'utf8')) as CapabilityFile;

/** `plugin:<name>|<op>` strings in the page's sources (tests and test helpers left out). */
function pluginKeysInSources(): Map<string, string[]> {
  const keys = new Map<string, string[]>();
  const src = node.resolve(frontend, 'src');
  for (const file of node.readdirSync(src, { recursive: true })) {
    if (!/\.(ts|tsx)$/.test(file) || /\.test\.tsx?$/.test(file) || file.startsWith('test-support')) continue;
    if (/(^|\/)(fake-host|[a-z-]+-cases)\.ts$/.test(file)) continue;
    const text = node.readFileSync(node.resolve(src, file), 'utf8');
    for (const m of text.matchAll(/['"`](plugin:[A-Za-z0-9_-]*\|[A-Za-z0-9_]*)['"`]/g)) {
      const key = m[1]!;
      keys.set(key, [...(keys.get(key) ?? []), file]);
    }
  }
  return keys;
}

describe('permission table', () => {
  it('grants every plugin operation the sources call to both windows', () => {
    const keys = pluginKeysInSources();
    expect(keys.size).toBeGreaterThan(10); // the scan found the sources
    const refused = [...keys.keys()].filter((key) => !(key in table.allow) || key in table.deny);
    expect(refused).toEqual([]);
    expect(table.windows).toEqual(['main', 'sing-box-log']);
  });

  it('has the shape the shell is built from', () => {
    const perPlugin = new Map<string, number>();
    const byEntries = new Map<number, number>();
    for (const [key, entries] of Object.entries(table.allow)) {
      const plugin = /^plugin:([a-z-]+)\|[a-z_]+$/.exec(key)?.[1];
      expect(plugin, key).toBeDefined();
      perPlugin.set(plugin!, (perPlugin.get(plugin!) ?? 0) + 1);
      byEntries.set(entries.length, (byEntries.get(entries.length) ?? 0) + 1);
    }
    expect(Object.keys(table.allow)).toHaveLength(173);
    expect(Object.fromEntries(byEntries)).toEqual({ 1: 132, 2: 38, 3: 3 });
    expect(perPlugin.get('window')).toBe(36);
    expect(table.allow['plugin:http|fetch']).toEqual([{ permission: 'http:default', commandScope: 1 }]);
    // Refused to every window although the sources of a window framework would offer them.
    for (const key of ['plugin:window|create', 'plugin:fs|open', 'plugin:fs|read', 'plugin:window|set_size']) {
      expect(key in table.allow, key).toBe(false);
    }
  });
});
