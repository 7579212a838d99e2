// scripts/run.sh as a newcomer meets it, with the tools it calls replaced by recorders: it builds
// the application and what runs beside it, not every test program, and without a display it says
// where the window is and how to stop the app.
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const top = fileURLToPath(new URL('../..', import.meta.url));

test('run.sh builds only what the app needs and explains the virtual display', () => {
  const bin = mkdtempSync(join(tmpdir(), 'tavrix-run-'));
  try {
    const record = join(bin, 'calls');
    const recorder = (name, rc = 0) => {
      writeFileSync(join(bin, name), `#!/bin/sh\necho "${name} $*" >> "${record}"\nexit ${rc}\n`);
      chmodSync(join(bin, name), 0o755);
    };
    // The build tools, the package tools (for a machine that lacks something) and the display.
    for (const name of ['cmake', 'npm', 'apt-get', 'sudo', 'xvfb-run']) recorder(name);
    const env = { ...process.env, PATH: `${bin}:${process.env.PATH}` };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const run = spawnSync('bash', [join(top, 'scripts/run.sh'), '--silent'], { env, encoding: 'utf8', timeout: 60_000 });
    assert.equal(run.status, 0, run.stderr);
    const calls = readFileSync(record, 'utf8').trim().split('\n');
    const builds = calls.filter((c) => c.startsWith('cmake --build'));
    assert.equal(builds.length, 1, calls.join('\n'));
    const targets = builds[0].split(' --target ')[1]?.split(' ').sort();
    assert.deepEqual(targets, ['tavrix', 'tavrix_stand_in_engine', 'tavrix_tun_service']);
    assert.ok(calls.some((c) => c.startsWith('xvfb-run ') && c.endsWith('build/bin/tavrix --silent')), calls.join('\n'));
    assert.match(run.stdout, /virtual display/);
    assert.match(run.stdout, /Ctrl\+C/);
  } finally {
    rmSync(bin, { recursive: true, force: true });
  }
});
