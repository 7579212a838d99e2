import { describe, expect, it } from 'vitest';
import { build_engine_config } from './builder';
import { builderPage, CASES, EXPECTED, type Doc } from './builder-cases';
import { template_cache_key } from './templates';

describe('build_engine_config', () => {
  it.each(CASES)('$mode: $name', async ({ mode, setup, edit, warnings }) => {
    const page = builderPage(setup);
    await build_engine_config(mode, 'sub-1', { read_subscription_config: page.read });

    expect(page.read).toHaveBeenCalledWith('sub-1');
    expect(page.written).toHaveLength(1);
    expect(page.written[0]?.path).toBe('config.json');
    expect(page.written[0]?.options).toEqual({ baseDir: 'app_config' });
    const expected = JSON.parse(EXPECTED[mode]) as Doc;
    edit?.(expected);
    // Compared as text: member order and the compact form count too.
    expect(page.written[0]?.data).toBe(JSON.stringify(expected));
    if (warnings) expect(page.warn.mock.calls.map((c) => c[0])).toEqual(warnings);
  });

  it.each([
    { name: 'no stored configuration', subscription: undefined },
    { name: 'a configuration stored as null', subscription: null },
    { name: 'a configuration without outbounds', subscription: { route: {} } },
    { name: 'outbounds that are not a list', subscription: { outbounds: { A: {} } } },
  ])('fails with subscription_config_missing and writes nothing: $name', async ({ subscription }) => {
    const page = builderPage({ subscription });
    await expect(build_engine_config('mixed', 'sub-1', { read_subscription_config: page.read })).rejects.toThrow(
      /^subscription_config_missing$/,
    );
    expect(page.written).toEqual([]);
  });

  it.each([
    { name: 'an empty subscription', outbounds: [] },
    {
      name: 'a subscription whose every node the engine cannot load',
      outbounds: [
        { tag: 'wg', type: 'wireguard', server: '203.0.113.6', server_port: 51820 },
        { tag: 'onion', type: 'tor' },
      ],
    },
  ])('fails with no_node and writes nothing: $name', async ({ outbounds }) => {
    const page = builderPage({ subscription: { outbounds } });
    await expect(build_engine_config('tun', 'sub-1', { read_subscription_config: page.read })).rejects.toThrow(/^no_node$/);
    expect(page.written).toEqual([]);
  });

  it('fails without writing on a cached template that lacks the outbounds the builder fills', async () => {
    const page = builderPage({
      settings: { [template_cache_key('mixed')]: JSON.stringify({ ...JSON.parse(EXPECTED['mixed']), outbounds: [{ tag: 'direct' }] }) },
    });
    await expect(build_engine_config('mixed', 'sub-1', { read_subscription_config: page.read })).rejects.toThrow(
      'template has no selector and urltest at the second and third outbound',
    );
    expect(page.written).toEqual([]);
  });

  it('fails without writing when the back end cannot choose a DNS server', async () => {
    const page = builderPage({ settings: { direct_dns: undefined } });
    page.host.handle('get_optimal_local_dns_server', () => {
      throw 'dns probe failed';
    });
    await expect(build_engine_config('tun', 'sub-1', { read_subscription_config: page.read })).rejects.toBe('dns probe failed');
    expect(page.written).toEqual([]);
  });

  it('creates the control secret on a fresh installation and writes it into the configuration', async () => {
    const page = builderPage({ settings: { clash_api_secret_key: undefined } });
    await build_engine_config('mixed-global', 'sub-1', { read_subscription_config: page.read });
    const secret = page.store.contents().clash_api_secret_key as string;
    expect(secret).toMatch(/^[0-9a-f]{24}$/);
    expect(JSON.parse(page.written[0]!.data).experimental.clash_api).toEqual({ external_controller: '127.0.0.1:9191', secret });
  });
});
