/**
 * The home screen's two network indicators. The WLAN one follows the back end's captive-portal
 * check every 5 s and, when a portal intercepts, asks the user once to sign in (then stops the
 * engine and opens the portal's login page); the VPN one asks every second, while the engine runs
 * or starts, whether a request through the engine's mixed inbound reaches the internet.
 */

import { errorText, invoke, windowLabel, type DialogAnswer } from '../bridge';
import { translate, type MessageKey } from '../utils/i18n';
import { engine_client } from './engine-client';

export const CAPTIVE_POLL_MS = 5_000;
export const CONNECTIVITY_POLL_MS = 1_000;
/** After the login prompt has closed, checking rests this long. */
export const CAPTIVE_PAUSE_MS = 15_000;

/** `check_captive_portal_status`: 0 open internet, 1 a portal redirects, 255 anything else. */
export const CAPTIVE_OPEN = 0;
export const CAPTIVE_PORTAL = 1;

export interface CaptiveDeps {
  status: () => Promise<number>;
  ask: () => Promise<DialogAnswer | null>;
  stopEngine: () => Promise<void>;
  redirectUrl: () => Promise<string>;
  openBrowser: (url: string) => Promise<unknown>;
  setTimeout: (fn: () => void, ms: number) => unknown;
}

function app_handle(): string {
  try {
    return windowLabel();
  } catch {
    return 'main';
  }
}

export const DEFAULT_CAPTIVE_DEPS: CaptiveDeps = {
  status: () => invoke('check_captive_portal_status'),
  ask: () =>
    invoke('plugin:dialog|message', {
      message: translate('network_need_login'),
      title: translate('network_need_login_title'),
      kind: 'warning',
      buttons: 'OkCancel',
    }),
  stopEngine: () => engine_client.stop(),
  redirectUrl: () => invoke('get_captive_redirect_url'),
  openBrowser: (url) => invoke('open_browser', { url, app: app_handle() }),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
};

/**
 * The captive-portal watch of one home screen: checking is on and no prompt is open when the
 * screen is built. `check` is the polled value: true only for an open network.
 */
export class CaptiveWatch {
  private enabled = true;
  private promptOpen = false;

  constructor(private readonly deps: CaptiveDeps = DEFAULT_CAPTIVE_DEPS) {}

  get checking(): boolean {
    return this.enabled;
  }

  async check(): Promise<boolean> {
    if (!this.enabled) return false;
    try {
      const r = await this.deps.status();
      if (r === CAPTIVE_PORTAL && !this.promptOpen) {
        this.enabled = false;
        this.promptOpen = true;
        // The poll goes on meanwhile, answering false without asking the back end.
        void this.prompt();
      }
      return r === CAPTIVE_OPEN;
    } catch (err) {
      console.error(`Network check failed: ${errorText(err)}`);
      return false;
    }
  }

  private async prompt(): Promise<void> {
    try {
      const answer = await this.deps.ask();
      if (answer === 'Ok') {
        this.promptOpen = false;
        await this.deps.stopEngine();
        await this.deps.openBrowser(await this.deps.redirectUrl());
      }
    } catch (err) {
      console.error(`Network check failed: ${errorText(err)}`);
    }
    this.deps.setTimeout(() => {
      this.enabled = true;
      this.promptOpen = false;
    }, CAPTIVE_PAUSE_MS);
  }
}

export interface IndicatorView {
  /** faint: no answer yet or not applicable; normal: label colour; error: the theme's red. */
  tone: 'faint' | 'normal' | 'error';
  /** The tooltip; none for a VPN indicator while the engine does not run. */
  title?: string;
}

function status_title(label: MessageKey, ok: boolean): string {
  // `network_normal` begins with its own space; `network_abnormal` does not.
  return `${translate(label)}:${translate(ok ? 'network_normal' : 'network_abnormal')}`;
}

export function wlan_view(value: boolean | undefined): IndicatorView {
  if (value === undefined) return { tone: 'faint', title: translate('loading') };
  return value ? { tone: 'normal', title: status_title('normal_network', true) } : { tone: 'error', title: status_title('normal_network', false) };
}

export function vpn_view(running: boolean, value: boolean | undefined): IndicatorView {
  if (!running) return { tone: 'faint' };
  if (value !== true) return { tone: 'faint', title: translate('loading') };
  return { tone: 'normal', title: status_title('vpn_network', true) };
}
