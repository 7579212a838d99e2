// Times the engine configuration builder on a subscription of 5,000 nodes, against an in-memory
// host (store, path, fs). Prints the median and slowest of several builds. Not a test.
//
//   node scripts/bench-builder.mjs [nodes] [runs]
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { createServer } from 'vite';

const nodes = Number(process.argv[2] ?? 5000);
const runs = Number(process.argv[3] ?? 30);
const root = fileURLToPath(new URL('..', import.meta.url));

const server = await createServer({
  root,
  configFile: `${root}/vite.config.ts`,
  appType: 'custom',
  logLevel: 'error',
  server: { middlewareMode: true, hmr: false, ws: false },
});

try {
  const load = (path) => server.ssrLoadModule(path);
  const { FakeHost } = await load('/src/bridge/fake-host.ts');
  const { setTransport } = await load('/src/bridge/index.ts');
  const { memoryTransport } = await load('/src/bridge/transport-memory.ts');
  const { HostStore } = await load('/src/test-support/host-store.ts');
  const { build_engine_config } = await load('/src/config/builder.ts');

  const host = new FakeHost();
  new HostStore({
    clash_api_secret_key: '0123456789abcdef01234567',
    direct_dns: '198.51.100.53',
    custom_ruleset_direct: JSON.stringify({ domain: ['a.example'], domain_suffix: ['.b.example'], ip_cidr: ['192.0.2.0/24'] }),
  }).install(host);
  let written = 0;
  host
    .handle('plugin:path|resolve_directory', () => '/tmp/tavrix-bench')
    .handle('plugin:path|join', ({ paths }) => paths.join('/'))
    .handle('plugin:os|os_type', () => 'windows')
    .handle('plugin:fs|write_file', ({ data }) => {
      written = data.length;
      return null;
    });
  setTransport(memoryTransport(host));

  const outbounds = [{ tag: 'proxy', type: 'selector', outbounds: [] }, { tag: 'auto', type: 'urltest', outbounds: [] }];
  for (let i = 0; i < nodes; i++) {
    outbounds.push({
      tag: `node-${i}`,
      type: i % 2 ? 'vmess' : 'trojan',
      server: `203.0.113.${i % 250}`,
      server_port: 443,
      uuid: '4a8e6d0c-9f3b-4c47-9a57-0b1f2e3d4c5b',
      tls: { enabled: true, server_name: `n${i}.example` },
    });
  }
  const text = JSON.stringify({ outbounds });
  // The subscription database hands the builder a freshly parsed configuration on every build;
  // that parse belongs to the database read and is done before the clock starts.
  let next;
  const deps = { read_subscription_config: async () => next };

  for (const level of ['debug', 'info', 'warn']) console[level] = () => undefined;
  for (const mode of ['mixed', 'tun']) {
    const times = [];
    for (let i = 0; i < runs + 5; i++) {
      next = JSON.parse(text);
      const t0 = performance.now();
      await build_engine_config(mode, 'bench', deps);
      if (i >= 5) times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    process.stdout.write(
      `builder ${mode}: ${nodes} nodes, ${(written / 1024).toFixed(0)} KiB written, ` +
        `median ${median.toFixed(1)} ms, slowest ${times[times.length - 1].toFixed(1)} ms over ${runs} builds\n`,
    );
  }
} finally {
  await server.close();
}
