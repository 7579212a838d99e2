import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { pagePolicy } from './page-policy';

// The product's name and version have one home: the product configuration beside this folder.
const product = JSON.parse(readFileSync(fileURLToPath(new URL('../app-config/product.json', import.meta.url)), 'utf8')) as {
  productName: string;
  version: string;
};

// The engine version the application is built for, shared with the native build (the stand-in
// engine reports it).
const engine = JSON.parse(readFileSync(fileURLToPath(new URL('../app-config/engine.json', import.meta.url)), 'utf8')) as { version: string };

// The host-simulator build is the production build plus the WebSocket transport to the simulator.
const hostsim = process.env.TAVRIX_HOSTSIM === '1';

export default defineConfig({
  // Relative asset addresses: the shell serves the files at tavrix://localhost/, the host
  // simulator at http://127.0.0.1:<port>/.
  base: './',
  plugins: [react(), pagePolicy({ hostsim })],
  define: {
    __PRODUCT_NAME__: JSON.stringify(product.productName),
    __PRODUCT_VERSION__: JSON.stringify(product.version),
    __ENGINE_VERSION__: JSON.stringify(engine.version),
    __TAVRIX_HOSTSIM__: JSON.stringify(hostsim),
  },
  build: {
    // The embedded web engine is Chromium 102.
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: hostsim ? 'dist-hostsim' : 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'test-host/**/*.test.ts'],
    setupFiles: ['src/test-support/setup.ts'],
  },
});
