// End to end: a web inspector port that another program already holds is left off with a line
// saying so, and the application still ends cleanly (exit 0, no signal) when asked to.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { launchApp, stop } from './support.mjs';

async function waitForOutput(read, text, tries = 300) {
  for (let i = 0; i < tries && !read().includes(text); i += 1) await new Promise((r) => setTimeout(r, 100));
  assert.ok(read().includes(text), `no "${text}" in:\n${read()}`);
}

describe('web inspector port', { timeout: 90000 }, () => {
  let tmp;
  let holder;
  let app;

  before(async () => {
    tmp = await mkdtemp(path.join(os.tmpdir(), 'tavrix-e2e-inspector-'));
    holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  });

  after(async () => {
    await stop(app?.child);
    await new Promise((resolve) => holder.close(resolve));
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  test('a taken port is left off and the application still exits 0 on SIGTERM', async () => {
    const taken = `127.0.0.1:${holder.address().port}`;
    app = await launchApp(tmp, { env: { QTWEBENGINE_REMOTE_DEBUGGING: taken } });
    await waitForOutput(() => app.output, `web inspector endpoint ${taken} unavailable`);
    await waitForOutput(() => app.output, '[startup] window visible=');
    // Give the page its time to load, as a user's session would.
    await new Promise((r) => setTimeout(r, 3000));
    const exited = new Promise((resolve) => app.child.once('exit', (code, signal) => resolve({ code, signal })));
    app.child.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null }, app.output);
    assert.match(app.output, /Application stopped successfully\./);
  });
});
