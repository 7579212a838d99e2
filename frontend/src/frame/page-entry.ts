/**
 * Work that the page starts once per load, before its first drawing, depending on the label of
 * the window that hosts it (not on the view tag): only the window labelled "main" runs the
 * window-wide jobs (the tray and the listeners of the back end's global events).
 */

import { start_template_upkeep } from '../config/templates';
import { dedupe_subscriptions } from '../data/subscriptions';
import { start_deep_link_checks } from '../deeplink/pending';
import { start_engine_listeners } from '../engine/engine-listeners';
import { emit } from '../bridge';
import { rebuild_tray_menu, setup_tray } from '../engine/tray';
import { after_first_paint } from './first-paint';

export type WindowJob = () => Promise<void>;

/**
 * Jobs of the main window's page. They live as long as the page; none is awaited. What the first
 * screen does not need (network work and saves) starts after its first paint.
 */
export const MAIN_WINDOW_JOBS: WindowJob[] = [
  // The host's start work that the first screen does not need waits for this report.
  async () => {
    await after_first_paint();
    await emit('tavrix://first-paint', null);
  },
  // Templates are kept fresh for the whole run: the page lives as long as the main window.
  async () => {
    await after_first_paint();
    start_template_upkeep();
  },
  // The tray icon and its menu, with the running poll (which may create the control secret).
  async () => {
    await after_first_paint();
    await setup_tray();
  },
  // The engine's exit reports and the back end's log lines; every `status-changed` rebuilds the tray menu.
  () => start_engine_listeners(rebuild_tray_menu),
  // The pending deep link (a cold-start link waits for this), then on every announcement.
  async () => {
    await after_first_paint();
    await start_deep_link_checks();
  },
  // One row per subscription address: older rows of an address go, with their configurations,
  // and the list read at start is read again.
  async () => {
    await after_first_paint();
    await dedupe_subscriptions();
  },
];

export function start_window_jobs(label: string, jobs: readonly WindowJob[] = MAIN_WINDOW_JOBS): void {
  if (label !== 'main') return;
  for (const job of jobs) {
    job().catch((err) => console.error('window start job failed:', err));
  }
}
