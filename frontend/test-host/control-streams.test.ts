// @vitest-environment node
/**
 * The engine log stream read through the host's HTTP operations over a real loopback socket from
 * the simulator's control interface,
 * with the engine's lines cut across chunks in the middle of a line and of a Chinese character.
 */

import { afterEach, expect, it, vi } from 'vitest';
import { log_stream, type ControlLogEntry } from '../src/engine/control-client';
import { fakePage } from '../src/test-support/page';
import { engineSim, startControlApi, type ControlApi } from './engine-sim';

const SECRET = '00112233445566778899aabb';
let control: ControlApi | undefined;

afterEach(async () => {
  await control?.close();
  control = undefined;
});

it('keeps log lines and characters cut between chunks whole', async () => {
  const { host } = fakePage({ clash_api_secret_key: SECRET });
  control = await startControlApi();
  // The page reaches the control interface through the host's HTTP operations.
  host.handleAll(engineSim(control, () => host).handlers);
  control.config = { experimental: { clash_api: { secret: SECRET } } };
  const entries: ControlLogEntry[] = [];
  const stop = new AbortController();
  const reading = log_stream((e) => entries.push(...e), { port: control.port, signal: stop.signal });
  await control.streamsOpen('/logs');

  const bytes = new TextEncoder().encode('{"type":"info","payload":"入站连接 127.0.0.1"}\n{"type":"error","payload":"拨号失败"}\n');
  // Inside the first line, then one byte into the three bytes of "拨".
  const inChar = new TextEncoder().encode('{"type":"info","payload":"入站连接 127.0.0.1"}\n{"type":"error","payload":"').length + 1;
  await control.sendChunks('/logs', [bytes.slice(0, 20), bytes.slice(20, inChar), bytes.slice(inChar)]);
  await vi.waitFor(() => expect(entries).toHaveLength(2));
  expect(entries.map((e) => e.message)).toEqual(['[info] 入站连接 127.0.0.1', '[error] 拨号失败']);
  expect(control.requests).toEqual([{ line: 'GET /logs', authorized: true }]);
  stop.abort();
  await reading;
});
