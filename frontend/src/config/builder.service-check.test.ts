/**
 * Every configuration of the builder's case table, in every mode, is one the TUN service agrees to
 * run once the application has made its runtime copy: the service's own check
 * (`service-config-check FILE`, built beside the application from the service's code) must
 * accept it. The checker is taken from TAVRIX_SERVICE_CHECK_BIN, else from the native build beside
 * this folder (build/bin/service-config-check); without one the test is skipped.
 */
import { describe, expect, it } from 'vitest';
import { build_engine_config } from './builder';
import { builderPage, CASES } from './builder-cases';
import { nativeTool } from './native-tool';
import { reset_settings_store_for_tests } from '../test-support/page-reset';

const tool = nativeTool('TAVRIX_SERVICE_CHECK_BIN', 'service-config-check');

describe.skipIf(!tool.present)('built configurations and the TUN service check', { timeout: 60_000 }, () => {
  it('the service accepts every built configuration of every mode', async () => {
    const verdicts: string[] = [];
    for (const [i, c] of CASES.entries()) {
      reset_settings_store_for_tests();
      const page = builderPage(c.setup);
      await build_engine_config(c.mode, 'sub-1', { read_subscription_config: page.read });
      const file = tool.write(`case-${i}.json`, page.written[0]!.data);
      const run = tool.run([file]);
      verdicts.push(`${c.mode}: ${c.name}: ${run.stdout.trim()}`);
    }
    expect(verdicts).toEqual(CASES.map((c) => `${c.mode}: ${c.name}: accepted`));
  });
});
