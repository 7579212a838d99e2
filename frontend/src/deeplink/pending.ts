/**
 * Taking the back end's pending deep link and deciding what it asks for: a verified link with
 * `apply` is applied at once (import, select, connect); any other link is only offered in the
 * configuration screen's add dialog, where nothing happens until the user presses Add.
 *
 * The checks run in the main window's page for its whole life: once at start, on every
 * `deep_link_pending` event and on every focus of the window. The back end keeps the links that
 * wait in the order they came and hands each over only once; a check takes all that wait, so a
 * link whose announcement came before the page listened (or while a check ran) is not left
 * behind. Checks run one after the other, so links that arrive close together are decided in the
 * order they came.
 */

import { invoke, listen, type PendingDeepLink } from '../bridge';
import { Store } from '../utils/store';
import { subscription_url_of } from './decode';

/** The most links one check takes (the back end keeps no more waiting than this). */
export const MAX_LINKS_PER_CHECK = 8;

/** What a pending link asks the main shell to do. */
export type LinkAction = { kind: 'apply'; url: string } | { kind: 'offer'; url: string };

export interface PendingLinkHost {
  /** `get_pending_deep_link`: the waiting link, once, or null. */
  take(): Promise<PendingDeepLink | null>;
  /** `verify_deep_link_url`: whether the address's domain is on the verified list. */
  verify(url: string): Promise<boolean>;
}

export const DEFAULT_PENDING_LINK_HOST: PendingLinkHost = {
  take: () => invoke('get_pending_deep_link'),
  verify: (url) => invoke('verify_deep_link_url', { url }),
};

/**
 * Takes the pending link and decides on it; undefined when there is none or it was refused
 * (an undecodable link is consumed with a console error). Failures of the host calls other than
 * the verification reach the caller.
 */
export async function take_pending_link(host: PendingLinkHost = DEFAULT_PENDING_LINK_HOST): Promise<LinkAction | undefined> {
  const link = await host.take();
  if (link === null || link === undefined) return undefined;
  return decide_link(link, host);
}

/** Decides on a taken link: apply (verified), offer, or undefined for an undecodable one. */
async function decide_link(link: PendingDeepLink, host: PendingLinkHost): Promise<LinkAction | undefined> {
  let url: string;
  try {
    url = subscription_url_of(typeof link.data === 'string' ? link.data : '');
  } catch (err) {
    console.error('Failed to decode pending deep link:', err);
    return undefined;
  }
  let apply = link.apply === true;
  if (apply) {
    try {
      apply = (await host.verify(url)) === true;
    } catch (err) {
      console.warn('verify_deep_link_url failed, treating as unverified:', err);
      apply = false;
    }
  }
  return { kind: apply ? 'apply' : 'offer', url };
}

/**
 * The page's pending-link checks and their outcome, kept until the main shell takes them, one at
 * a time. The shell may be drawn after the first check has ended, so nothing here depends on it
 * being there.
 */
export class DeepLinkInbox {
  private actions: LinkAction[] = [];
  private firstCheckDone = false;
  private chain: Promise<void> = Promise.resolve();
  /** A number that changes whenever there is something new to take. */
  private readonly version = new Store(0);

  constructor(private readonly host: PendingLinkHost = DEFAULT_PENDING_LINK_HOST) {}

  /** Runs one check after those already under way; resolves when it has ended. */
  check(first = false): Promise<void> {
    const run = this.chain.then(() => this.run_check(first));
    this.chain = run;
    return run;
  }

  /** Takes every waiting link (the first answer null ends it); each decided link is kept. */
  private async run_check(first: boolean): Promise<void> {
    try {
      for (let i = 0; i < MAX_LINKS_PER_CHECK; i += 1) {
        const link = await this.host.take();
        if (link === null || link === undefined) break;
        const action = await decide_link(link, this.host);
        if (action) this.actions.push(action);
      }
    } catch (err) {
      if (first) console.error('Failed to process pending deep link:', err);
      else console.error('Failed to check pending deep link:', err);
    }
    if (first) this.firstCheckDone = true;
    this.publish();
  }

  /** Whether the page's first check has ended, whatever its outcome. */
  get first_check_done(): boolean {
    return this.firstCheckDone;
  }

  /** Whether decided links wait to be taken. */
  get waiting(): boolean {
    return this.actions.length > 0;
  }

  /** The oldest decided link not yet taken; undefined when none waits. */
  take_next(): LinkAction | undefined {
    return this.actions.shift();
  }

  /** The decided links not yet taken, oldest first; taking them empties the inbox. */
  take_actions(): LinkAction[] {
    const taken = this.actions;
    this.actions = [];
    return taken;
  }

  snapshot = (): number => this.version.get();

  subscribe = (fn: () => void): (() => void) => this.version.subscribe(fn);

  private publish(): void {
    this.version.set(this.version.get() + 1);
  }

  /**
   * The first check now, then a check on every `deep_link_pending` event and every focus of the
   * window. Resolves once the event listener is registered; it lives as long as the page.
   */
  async start(): Promise<void> {
    // The listener is asked for before the first check, so a link stored between the two is
    // announced to it rather than lost until the next focus.
    const listening = listen('deep_link_pending', () => void this.check());
    // The shell tells the page when its window becomes the active one.
    const focusing = listen('tavrix://focus', () => void this.check());
    void this.check(true);
    await Promise.all([listening, focusing]);
  }
}

/** The main window's inbox; its checks are started with the page (see the page entry). */
export const deep_link_inbox = new DeepLinkInbox();

export function start_deep_link_checks(): Promise<void> {
  return deep_link_inbox.start();
}
