import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { KillOrphansResult } from '../bridge';
import { fakePage } from '../test-support/page';
import { PrestartRepairDialog } from './PrestartRepairDialog';
import { connector_fills, run_repair, step_marks, type RepairPhase } from './prestart-repair';

afterEach(cleanup);

const released: KillOrphansResult = { success: true, killed_pids: [7], port_released: true, message: 'killed [7], port released' };

describe('repair steps', () => {
  it.each<[RepairPhase, number, string[], number[]]>([
    ['detecting', 0, ['active', 'idle', 'idle'], [0.5, 0]],
    ['killing', 0, ['done', 'active', 'idle'], [1, 0.5]],
    ['verifying', 0, ['done', 'done', 'active'], [1, 1]],
    ['success', 0, ['done', 'done', 'done'], [1, 1]],
    ['failed', 1, ['done', 'error', 'idle'], [1, 0]],
    ['failed', 2, ['done', 'done', 'error'], [1, 1]],
  ])('%s (failing step %d) marks %j', (phase, failing, marks, fills) => {
    expect(step_marks(phase, failing)).toEqual(marks);
    expect(connector_fills(phase, failing)).toEqual(fills);
  });

  it.each([
    { name: 'a verified release', kill: () => Promise.resolve(released), phases: ['killing', 'verifying', 'success'], end: 'success', succeeded: 1 },
    {
      name: 'processes ended but the port still taken',
      kill: () => Promise.resolve({ ...released, port_released: false, message: 'killed [7], port still occupied' }),
      phases: ['killing', 'verifying', 'failed@2'],
      end: 'failed',
      succeeded: 0,
    },
    {
      name: 'a failing kill_orphans call',
      kill: () => Promise.reject(new Error('command kill_orphans failed')),
      phases: ['killing', 'failed@1'],
      end: 'failed',
      succeeded: 0,
    },
  ])('$name', async ({ kill, phases, end, succeeded }) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const seen: string[] = [];
    const onSuccess = vi.fn();
    const result = await run_repair({
      kill,
      sleep: async () => undefined,
      onPhase: (p, step) => seen.push(p === 'failed' ? `failed@${step}` : p),
      onSuccess,
    });
    expect(result).toBe(end);
    expect(seen).toEqual(phases);
    expect(onSuccess).toHaveBeenCalledTimes(succeeded);
  });
});

describe('repair dialog', () => {
  function open(kill: () => Promise<KillOrphansResult>) {
    const page = fakePage({ proxy_port_key: 7890 });
    const onSuccess = vi.fn();
    const onClose = vi.fn();
    const killSpy = vi.fn(kill);
    render(<PrestartRepairDialog visible orphanPids={[41, 42]} onSuccess={onSuccess} onClose={onClose} run={{ kill: killSpy, sleep: async () => undefined }} />);
    return { page, onSuccess, onClose, killSpy };
  }

  it.each([
    { name: 'Cancel', press: () => fireEvent.click(screen.getByText('Cancel')) },
    { name: 'a tap beside the card', press: () => fireEvent.click(document.querySelector('[data-backdrop]')!) },
  ])('ends nothing until Clean up is pressed; $name closes it', ({ press }) => {
    const { onClose, killSpy, onSuccess } = open(() => Promise.resolve(released));
    expect(screen.getByText('Orphan process 41')).toBeTruthy();
    press();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(killSpy).not.toHaveBeenCalled();
    expect(onSuccess).not.toHaveBeenCalled();
  });

  it('runs once however often Clean up is pressed, then reports the release once', async () => {
    const { onSuccess, killSpy, onClose } = open(() => Promise.resolve(released));
    const button = screen.getByText('Clean up');
    fireEvent.click(button);
    fireEvent.click(button);
    // While it runs, a tap beside the card neither cancels nor closes.
    fireEvent.click(document.querySelector('[data-backdrop]')!);
    await act(async () => undefined);
    await vi.waitFor(() => expect(onSuccess).toHaveBeenCalledTimes(1));
    expect(killSpy).toHaveBeenCalledTimes(1);
    expect(document.querySelector('[data-prestart-dialog]')?.getAttribute('data-phase')).toBe('success');
    // Close during the success pause goes on with the connect, without a second report.
    fireEvent.click(screen.getByText('Close'));
    expect(onSuccess).toHaveBeenCalledTimes(1);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('after a failure the chips are gone and Close reports the close', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { onClose, onSuccess } = open(() => Promise.resolve({ ...released, success: false, port_released: false }));
    fireEvent.click(screen.getByText('Clean up'));
    await screen.findByText('Port is occupied and Tavrix cannot stop the process. Startup aborted.');
    expect(screen.queryByText('Orphan process 41')).toBeNull();
    fireEvent.click(screen.getByText('Close'));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onSuccess).not.toHaveBeenCalled();
  });

  it('names each holder by its program and path; a holder the back end could not identify by its id', () => {
    fakePage({ proxy_port_key: 7890 });
    const holders = [
      { pid: 6030, name: 'python3', path: '/usr/bin/python3.11' },
      { pid: 6031, name: 'sing-box', path: null },
      { pid: 6032, name: null, path: null },
    ];
    render(<PrestartRepairDialog visible orphanPids={[6030, 6031, 6032, 6033]} orphanProcesses={holders} onSuccess={() => undefined} onClose={() => undefined} />);
    const chip = (pid: number) => document.querySelector(`[data-repair-pid="${pid}"]`)!;
    const text = (pid: number, part: string) => chip(pid).querySelector(`[data-repair-${part}]`)?.textContent ?? null;
    expect([text(6030, 'name'), text(6030, 'path')]).toEqual(['python3', '/usr/bin/python3.11']);
    expect(chip(6030).textContent).toContain('PID 6030');
    expect(chip(6030).getAttribute('title')).toBe('/usr/bin/python3.11');
    expect([text(6031, 'name'), text(6031, 'path')]).toEqual(['sing-box', null]);
    // Unknown, or not named at all: the id alone, as before.
    expect(chip(6032).textContent).toBe('Orphan process 6032');
    expect(chip(6033).textContent).toBe('Orphan process 6033');
    expect(screen.queryByText('Orphan process 6030')).toBeNull();
  });

  it('asks the back end with the port stored at the time of the clean-up', async () => {
    const page = fakePage({ proxy_port_key: 7890 });
    page.host.handle('kill_orphans', () => released);
    const onSuccess = vi.fn();
    render(<PrestartRepairDialog visible orphanPids={[41]} onSuccess={onSuccess} onClose={() => undefined} run={{ sleep: async () => undefined }} />);
    fireEvent.click(screen.getByText('Clean up'));
    await vi.waitFor(() => expect(onSuccess).toHaveBeenCalledTimes(1));
    expect(page.host.callsOf('kill_orphans').map((c) => c.args)).toEqual([{ port: 7890 }]);
  });
});
