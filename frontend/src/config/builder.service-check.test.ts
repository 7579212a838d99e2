/**
 * Every configuration of the builder's case table, in every mode, is one the TUN service agrees to
 * run once the application has made its runtime copy: the service's own check
 * (`service-config-check FILE`, built beside the application from the service's code) must
 * accept it. The checker is taken from TAVRIX_SERVICE_CHECK_BIN, else from the native build beside
 * this folder (build/bin/service-config-check); without one the test is skipped.
 */
import { afterAll, describe, expect, it } from 'vitest';
import { build_engine_config } from './builder';
import { builderPage, CASES } from './builder-cases';
import { reset_settings_store_for_tests } from '../utils/settings-store';

interface NodeApis {
  spawnSync(cmd: string, args: string[], opts: { encoding: 'utf8'; timeout: number }): { status: number | null; stdout: string; error?: Error };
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

const checker = proc.env.TAVRIX_SERVICE_CHECK_BIN || node.resolve(proc.cwd(), '../build/bin/service-config-check');
const haveChecker = node.existsSync(checker);
const dir = haveChecker ? node.mkdtempSync(node.resolve(node.tmpdir(), 'tavrix-service-check-')) : '';

afterAll(() => {
  if (dir) node.rmSync(dir, { recursive: true, force: true });
});

describe.skipIf(!haveChecker)('built configurations and the TUN service check', { timeout: 60_000 }, () => {
  it('the service accepts every built configuration of every mode', async () => {
    const verdicts: string[] = [];
    for (const [i, c] of CASES.entries()) {
      reset_settings_store_for_tests();
      const page = builderPage(c.setup);
      await build_engine_config(c.mode, 'sub-1', { read_subscription_config: page.read });
      const file = node.resolve(dir, `case-${i}.json`);
      node.writeFileSync(file, page.written[0]!.data);
      const run = node.spawnSync(checker, [file], { encoding: 'utf8', timeout: 20_000 });
      if (run.error) throw run.error;
      verdicts.push(`${c.mode}: ${c.name}: ${run.stdout.trim()}`);
    }
    expect(verdicts).toEqual(CASES.map((c) => `${c.mode}: ${c.name}: accepted`));
  });
});
