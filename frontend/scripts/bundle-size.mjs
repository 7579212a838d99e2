#!/usr/bin/env node
// Prints the size of the built front end (dist/): the JS and CSS a page loads before its first
// drawing (the entry script, the chunks it imports statically, the style sheets), raw and gzip,
// and the chunks loaded on first use. Goal: initial JS under 150 KiB gzip.
// Usage: node scripts/bundle-size.mjs [distDir]
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const dist = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const refs = (re) => [...html.matchAll(re)].map((m) => normalize(m[1].replace(/^\.?\//, '')));
const entries = refs(/<script[^>]+src="([^"]+)"/g);
const sheets = refs(/<link[^>]+rel="stylesheet"[^>]+href="([^"]+)"/g);

function staticImports(file) {
  const code = readFileSync(join(dist, file), 'utf8');
  const base = dirname(file);
  // Static imports only: `import ... from "./x.js"` and bare `import "./x.js"`, not import().
  return [...code.matchAll(/(?:^|[;}\n])\s*import\s*(?:[^'"();]*?from\s*)?["'](\.[^"']+)["']/g)].map((m) =>
    normalize(join(base, m[1])),
  );
}

const initial = new Set();
const queue = [...entries];
while (queue.length) {
  const f = queue.shift();
  if (initial.has(f)) continue;
  initial.add(f);
  queue.push(...staticImports(f));
}

const size = (f) => {
  const buf = readFileSync(join(dist, f));
  return { raw: buf.length, gzip: gzipSync(buf, { level: 9 }).length };
};
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
const sum = (files) => files.map(size).reduce((a, b) => ({ raw: a.raw + b.raw, gzip: a.gzip + b.gzip }), { raw: 0, gzip: 0 });

const js = sum([...initial]);
const css = sum(sheets);
console.log(`initial JS:  ${kib(js.raw)} raw, ${kib(js.gzip)} gzip (${initial.size} file(s); goal under 150 KiB gzip)`);
console.log(`initial CSS: ${kib(css.raw)} raw, ${kib(css.gzip)} gzip`);
for (const f of readdirSync(join(dist, 'assets')).sort()) {
  const rel = join('assets', f);
  if (f.endsWith('.js') && !initial.has(rel)) console.log(`on first use: ${f} ${kib(size(rel).gzip)} gzip`);
}
console.log(js.gzip < 150 * 1024 ? 'initial JS within the goal' : 'initial JS OVER the goal');
