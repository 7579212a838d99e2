#!/usr/bin/env node
// Refuses style sheets that the embedded web engine (Chromium 102) cannot read: nested rules,
// :has(), and the functions and at-rules that arrived after it. Usage: check-css.mjs FILE...
import { readFileSync } from 'node:fs';

const UNSUPPORTED = [
  [/:has\(/, ':has() needs Chromium 105'],
  [/color-mix\(/, 'color-mix() needs Chromium 111'],
  [/@container\b/, 'container queries need Chromium 105'],
  [/@scope\b/, '@scope needs Chromium 118'],
  [/\b(?:svh|lvh|dvh)\b/, 'small/large/dynamic viewport units need Chromium 108'],
  [/text-wrap\s*:/, 'text-wrap needs Chromium 114'],
];
// At-rules whose blocks hold whole rules; any other block inside a rule is nesting.
const GROUPING = /^@(media|supports|layer|document)\b/;

function strip(css) {
  return css.replace(/\/\*[\s\S]*?\*\//g, '').replace(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'/g, '""');
}

export function problems(css) {
  const out = [];
  const text = strip(css);
  for (const [re, why] of UNSUPPORTED) if (re.test(text)) out.push(why);
  // Walk the blocks: a stack of "what opened this block".
  const stack = [];
  let prelude = '';
  for (const ch of text) {
    if (ch === '{') {
      const head = prelude.trim();
      const parent = stack[stack.length - 1];
      if (parent === 'rule') out.push(`nested rule "${head}" (CSS nesting needs Chromium 112)`);
      if (parent === 'keyframes') stack.push('frame');
      else if (/^@(-webkit-)?keyframes\b/.test(head)) stack.push('keyframes');
      else if (GROUPING.test(head)) stack.push('group');
      else if (head.startsWith('@')) stack.push('atrule');
      else stack.push('rule');
      prelude = '';
    } else if (ch === '}') {
      stack.pop();
      prelude = '';
    } else if (ch === ';') {
      prelude = '';
    } else {
      prelude += ch;
    }
  }
  if (/&/.test(text.replace(/url\([^)]*\)/g, ''))) out.push('"&" selector (CSS nesting needs Chromium 112)');
  return [...new Set(out)];
}

if (import.meta.url === `file://${process.argv[1]}`) {
  let bad = 0;
  for (const file of process.argv.slice(2)) {
    for (const p of problems(readFileSync(file, 'utf8'))) {
      console.error(`${file}: ${p}`);
      bad++;
    }
  }
  process.exit(bad ? 1 : 0);
}
