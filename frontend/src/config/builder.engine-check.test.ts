/**
 * Every configuration of the builder's case table is handed to the engine's own check
 * (`sing-box check -c FILE`). The engine is taken from TAVRIX_ENGINE_BIN, else from the native
 * build beside this folder (build/bin/sing-box: the stand-in engine, whose check decodes as
 * strictly as engine 1.14, or a real sing-box put there); without one the test is skipped.
 */
import { afterAll, describe, expect, it } from 'vitest';
import { build_engine_config } from './builder';
import { builderPage, CASES } from './builder-cases';
import { reset_settings_store_for_tests } from '../utils/settings-store';

interface NodeApis {
  spawnSync(cmd: string, args: string[], opts: { encoding: 'utf8'; timeout: number }): { status: number | null; stderr: string; error?: Error };
  existsSync(p: string): boolean;
  mkdtempSync(prefix: string): string;
  writeFileSync(p: string, data: string): void;
  rmSync(p: string, opts: { recursive: boolean; force: boolean }): void;
  tmpdir(): string;
  resolve(...p: string[]): string;
}

// The page's type settings know no Node modules; the test runs in Node all the same.
const proc = (globalThis as unknown as { process: { env: Record<string, string | undefined>; cwd(): string; getBuiltinModule(n: string): unknown } }).process;
const node = {
  ...(proc.getBuiltinModule('node:child_process') as object),
  ...(proc.getBuiltinModule('node:fs') as object),
  ...(proc.getBuiltinModule('node:os') as object),
  ...(proc.getBuiltinModule('node:path') as object),
} as NodeApis;

const engine = proc.env.TAVRIX_ENGINE_BIN || node.resolve(proc.cwd(), '../build/bin/sing-box');
const haveEngine = node.existsSync(engine);
const dir = haveEngine ? node.mkdtempSync(node.resolve(node.tmpdir(), 'tavrix-check-')) : '';

afterAll(() => {
  if (dir) node.rmSync(dir, { recursive: true, force: true });
});

describe.skipIf(!haveEngine)('built configurations and the engine check', { timeout: 60_000 }, () => {
  it('the engine accepts every built configuration', async () => {
    const verdicts: string[] = [];
    for (const [i, c] of CASES.entries()) {
      reset_settings_store_for_tests();
      const page = builderPage(c.setup);
      await build_engine_config(c.mode, 'sub-1', { read_subscription_config: page.read });
      const file = node.resolve(dir, `case-${i}.json`);
      node.writeFileSync(file, page.written[0]!.data);
      const run = node.spawnSync(engine, ['check', '-c', file], { encoding: 'utf8', timeout: 20_000 });
      if (run.error) throw run.error;
      verdicts.push(`${c.mode}: ${c.name}: ${run.status === 0 ? 'accepted' : `refused ${run.stderr.trim()}`}`);
    }
    expect(verdicts).toEqual(CASES.map((c) => `${c.mode}: ${c.name}: accepted`));
  });
});
