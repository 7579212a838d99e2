/**
 * Theme preference of a page and its switching across windows.
 *
 * The root element's `data-theme` carries the preference itself ("light", "dark" or "system");
 * the style sheet draws "system" after the operating system's colour scheme without any script.
 * Each control reads the stored preference once at start; later switches reach every window only
 * through the event `tavrix:theme-change` (application event to all windows, and a page event of
 * the same name for other controls on the same page).
 */

import { emit, errorText, invoke, listen, windowLabel, type ThemePreference, type WindowTheme } from '../bridge';
import { translate } from '../utils/i18n';
import { read_setting, write_setting, SETTING_KEYS } from '../utils/settings-store';
import { toast } from './toast';
import { Store } from '../utils/store';

export type ResolvedTheme = 'light' | 'dark';

export const THEME_EVENT = 'tavrix:theme-change';
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function is_theme_preference(v: unknown): v is ThemePreference {
  return v === 'light' || v === 'dark' || v === 'system';
}

export function resolve_theme(pref: ThemePreference, systemDark: boolean): ResolvedTheme {
  if (pref === 'system') return systemDark ? 'dark' : 'light';
  return pref;
}

function system_dark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
}

/** Tells the host which theme the window frame should use; failures only warn. */
async function apply_window_theme(pref: ThemePreference): Promise<void> {
  const value: WindowTheme = pref === 'system' ? null : pref;
  try {
    await invoke('plugin:window|set_theme', { label: windowLabel(), value });
  } catch (err) {
    console.warn('[theme] window.setTheme failed:', err);
  }
  try {
    await invoke('set_native_window_theme', { theme: value });
  } catch (err) {
    console.warn('[theme] set_native_window_theme failed:', err);
  }
}

export interface ThemeState {
  pref: ThemePreference;
  resolved: ResolvedTheme;
}

/**
 * One theme control: the page root has one, the developer options another. `start` reads the
 * stored preference and follows the events and the system colour scheme until `stop`.
 */
export class ThemeControl {
  private readonly state = new Store<ThemeState>({ pref: 'system', resolved: resolve_theme('system', system_dark()) });
  private readonly cleanups: (() => void)[] = [];
  /** Grows at every start and stop, so work of an earlier start that ends late changes nothing. */
  private run = 0;
  /** Grows at every choice of the user, so only the latest failed save flips the choice back. */
  private choices = 0;

  getState = this.state.get;

  subscribe = this.state.subscribe;

  private set(next: ThemeState): void {
    const now = this.state.get();
    if (next.pref === now.pref && next.resolved === now.resolved) return;
    this.state.set(next);
  }

  /** Applies a preference to this page; resolves when both window-theme calls have ended. */
  apply(pref: ThemePreference): Promise<void> {
    document.documentElement.dataset.theme = pref;
    this.set({ pref, resolved: resolve_theme(pref, system_dark()) });
    return apply_window_theme(pref);
  }

  async start(): Promise<void> {
    this.stop();
    const run = ++this.run;
    const current = () => run === this.run;
    const onPageEvent = (ev: Event) => {
      const detail = (ev as CustomEvent<unknown>).detail;
      if (is_theme_preference(detail)) void this.apply(detail);
    };
    window.addEventListener(THEME_EVENT, onPageEvent);
    this.cleanups.push(() => window.removeEventListener(THEME_EVENT, onPageEvent));

    if (typeof window.matchMedia === 'function') {
      const media = window.matchMedia(DARK_QUERY);
      const onSchemeChange = () => {
        if (this.state.get().pref !== 'system') return;
        this.set({ pref: 'system', resolved: resolve_theme('system', media.matches) });
        void apply_window_theme('system');
      };
      media.addEventListener('change', onSchemeChange);
      this.cleanups.push(() => media.removeEventListener('change', onSchemeChange));
    }

    listen(THEME_EVENT, (payload) => {
      if (is_theme_preference(payload)) void this.apply(payload);
    }).then(
      (unlisten) => (current() ? this.cleanups.push(unlisten) : unlisten()),
      (err) => console.warn('[theme] listen failed:', err),
    );

    let pref: ThemePreference = 'system';
    try {
      const stored = await read_setting(SETTING_KEYS.theme_pref_key);
      if (is_theme_preference(stored)) pref = stored;
    } catch (err) {
      console.warn('[theme] reading the stored preference failed:', err);
    }
    if (current()) await this.apply(pref);
  }

  stop(): void {
    this.run++;
    for (const c of this.cleanups.splice(0)) c();
  }

  /** Shows a preference in every window: this page, its other controls and the other windows. */
  private broadcast(pref: ThemePreference): void {
    void this.apply(pref);
    window.dispatchEvent(new CustomEvent(THEME_EVENT, { detail: pref }));
    emit(THEME_EVENT, pref).catch(() => undefined);
  }

  /**
   * Switches the preference in every window and stores it. When the store cannot save it, every
   * window goes back to the preference shown before (unless another choice came meanwhile), a
   * toast gives the reason, and the call fails with the store's error.
   */
  async setPref(pref: ThemePreference): Promise<void> {
    const previous = this.state.get().pref;
    const choice = ++this.choices;
    this.broadcast(pref);
    try {
      await write_setting(SETTING_KEYS.theme_pref_key, pref);
    } catch (err) {
      if (choice === this.choices) this.broadcast(previous);
      toast.error(translate('setting_save_failed', { reason: errorText(err) }));
      throw err;
    }
  }
}
