/**
 * Every configuration of the builder's case table is handed to the engine's own check
 * (`sing-box check -c FILE`). The engine is taken from TAVRIX_ENGINE_BIN, else from the native
 * build beside this folder (build/bin/sing-box: the stand-in engine, whose check decodes as
 * strictly as engine 1.14, or a real sing-box put there); without one the test is skipped.
 */
import { describe, expect, it } from 'vitest';
import { build_engine_config } from './builder';
import { builderPage, CASES } from './builder-cases';
import { nativeTool } from './native-tool';
import { reset_settings_store_for_tests } from '../test-support/page-reset';

const tool = nativeTool('TAVRIX_ENGINE_BIN', 'sing-box');

describe.skipIf(!tool.present)('built configurations and the engine check', { timeout: 60_000 }, () => {
  it('the engine accepts every built configuration', async () => {
    const verdicts: string[] = [];
    for (const [i, c] of CASES.entries()) {
      reset_settings_store_for_tests();
      const page = builderPage(c.setup);
      await build_engine_config(c.mode, 'sub-1', { read_subscription_config: page.read });
      const file = tool.write(`case-${i}.json`, page.written[0]!.data);
      const run = tool.run(['check', '-c', file]);
      verdicts.push(`${c.mode}: ${c.name}: ${run.status === 0 ? 'accepted' : `refused ${run.stderr.trim()}`}`);
    }
    expect(verdicts).toEqual(CASES.map((c) => `${c.mode}: ${c.name}: accepted`));
  });
});
