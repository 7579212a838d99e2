/**
 * Starting a "new page" between test cases: the page-lifetime state of the modules (see
 * utils/page-state) back to its initial value, as a reload would leave it.
 */

import { renew_page_state, page_state_part } from '../utils/page-state';
import type { Language } from '../utils/message-tables';

// The modules whose parts these renew must be loaded for their parts to exist.
import '../frame/first-paint';
import '../engine/auto-connect';
import '../data/db';
import '../utils/i18n';
import '../utils/settings-store';

export function reset_first_paint_for_tests(): void {
  renew_page_state('first-paint');
}

export function reset_auto_connect_for_tests(): void {
  renew_page_state('auto-connect');
}

/** A fresh database handle and statement queue. */
export function reset_subscription_db_for_tests(): void {
  renew_page_state('subscription-db');
}

/** Forgets the store handle, the start read and the control secret. */
export function reset_settings_store_for_tests(): void {
  renew_page_state('settings-store');
}

/** Sets the page's language directly; pages go through `load_language`. */
export function set_current_language_for_tests(lang: Language): void {
  (page_state_part('language') as { language: Language }).language = lang;
}
