#!/usr/bin/env node
// Starts the host simulator by hand: builds the host-simulator bundle, serves it on loopback and
// prints the address. Usage: node test-host/serve.mjs [settings.json]
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { build, createServer } from 'vite';

const root = fileURLToPath(new URL('..', import.meta.url));
process.env.TAVRIX_HOSTSIM = '1';
await build({ root, logLevel: 'warn' });
delete process.env.TAVRIX_HOSTSIM;
const vite = await createServer({ root, server: { middlewareMode: true }, appType: 'custom', logLevel: 'warn' });
const { startSimulator } = await vite.ssrLoadModule('/test-host/simulator.ts');
const settings = process.argv[2] ? JSON.parse(readFileSync(process.argv[2], 'utf8')) : {};
const sim = await startSimulator({ distDir: `${root}dist-hostsim`, settings });
console.log(`host simulator: ${sim.url}/index.html (main window), ${sim.url}/index.html?windowTag=sing-box-log&tavrixLabel=sing-box-log (log window)`);
process.on('SIGINT', async () => {
  await sim.close();
  await vite.close();
  process.exit(0);
});
