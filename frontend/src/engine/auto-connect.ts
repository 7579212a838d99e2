/**
 * Connects once after launch when the user asked for it. The decision is made once per page
 * load, the first time both the subscription list and the pending-deep-link check are known;
 * turning the setting on or adding a subscription later in the same page does not connect.
 */

import { page_state } from '../utils/page-state';
import { read_auto_connect } from '../utils/settings-store';

export interface AutoConnectConditions {
  enabled: boolean;
  hasConfig: boolean;
  engineIdle: boolean;
  deepLinkChecked: boolean;
  deepLinkApplyPending: boolean;
}

export function should_auto_connect(c: AutoConnectConditions): boolean {
  return c.enabled && c.hasConfig && c.engineIdle && c.deepLinkChecked && !c.deepLinkApplyPending;
}

export interface AutoConnectInputs {
  /** undefined while the subscription list is loading. */
  subscriptionCount: number | undefined;
  deepLinkChecked: boolean;
  engineIdle: boolean;
  deepLinkApplyPending: boolean;
  /** Connect with the prestart check and the repair dialog. */
  startService: (noSubscription: boolean) => Promise<void>;
}

/** Whether this page has made its decision. */
const page = page_state('auto-connect', () => ({ evaluated: false }));

/** Evaluates once per page when both waits are over; answers whether a connect was set going. */
export async function auto_connect_once(inputs: AutoConnectInputs): Promise<boolean> {
  if (page.evaluated || inputs.subscriptionCount === undefined || !inputs.deepLinkChecked) return false;
  page.evaluated = true;
  try {
    const conditions: AutoConnectConditions = {
      enabled: await read_auto_connect(),
      hasConfig: inputs.subscriptionCount > 0,
      engineIdle: inputs.engineIdle,
      deepLinkChecked: true,
      deepLinkApplyPending: inputs.deepLinkApplyPending,
    };
    if (!should_auto_connect(conditions)) return false;
    await inputs.startService(false);
    return true;
  } catch (err) {
    console.error('自动连接失败:', err);
    return false;
  }
}
