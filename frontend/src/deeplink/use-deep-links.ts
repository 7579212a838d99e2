/**
 * The main shell's side of deep links: the decided pending links become context changes (the
 * apply request, or the add dialog's offer), and the apply requests of the context run in the
 * apply flow, which follows the engine state.
 */

import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { EngineState } from '../bridge';
import { take_add_request_name } from '../data/add-request';
import type { ActiveScreen } from '../frame/app-context';
import { ApplyFlow, type ApplyView } from './apply-flow';
import { deep_link_inbox, type DeepLinkInbox } from './pending';

export interface InboxTargets {
  setActiveScreen: (screen: ActiveScreen) => void;
  setDeepLinkUrl: (url: string) => void;
  setDeepLinkApplyUrl: (url: string) => void;
  /**
   * The shell still holds the link handed over last (its apply request or apply modal, or its
   * offer in the add dialog): the next one waits in the inbox, so none replaces another unseen.
   */
  busy: boolean;
}

/**
 * Hands the inbox's decided links to the shell one at a time, each once the shell is done with
 * the one before: an apply goes to `home` with the apply request, an offer to `configuration`
 * with the add dialog's URL. Answers `pendingDeepLinkChecked`, which turns true together with the
 * context changes of the first check, never before them.
 */
export function useDeepLinkInbox(targets: InboxTargets, inbox: DeepLinkInbox = deep_link_inbox): boolean {
  const [checked, setChecked] = useState(false);
  const live = useRef(targets);
  useEffect(() => {
    live.current = targets;
  });
  // A link was handed over and the shell has not yet been seen holding it: the next waits, even
  // when this effect runs again before the shell has drawn the handed-over link.
  const handedOver = useRef(false);
  const busy = targets.busy;

  useEffect(() => {
    let current = true;
    if (busy) handedOver.current = false;
    const deliver = () => {
      if (!current) return;
      if (!busy && !handedOver.current) {
        const action = inbox.take_next();
        if (action) {
          handedOver.current = true;
          const t = live.current;
          if (action.kind === 'apply') {
            t.setActiveScreen('home');
            t.setDeepLinkApplyUrl(action.url);
          } else {
            t.setDeepLinkUrl(action.url);
            t.setActiveScreen('configuration');
          }
        }
      }
      // Done once the first check's first link (if any) is with the shell.
      if (inbox.first_check_done && (busy || handedOver.current || !inbox.waiting)) setChecked(true);
    };
    const stop = inbox.subscribe(deliver);
    // What was decided before the shell was drawn, or while it held the last link.
    queueMicrotask(deliver);
    return () => {
      current = false;
      stop();
    };
  }, [inbox, busy]);

  return checked;
}

/** The shell's apply flow and what the modal shows. */
export function useApplyFlow(): { flow: ApplyFlow; view: ApplyView } {
  const [flow] = useState(() => new ApplyFlow());
  const view = useSyncExternalStore(flow.subscribe, flow.snapshot);
  useEffect(() => () => flow.dispose(), [flow]);
  return { flow, view };
}

export interface ApplyRequestSource {
  deepLinkApplyUrl: string;
  deepLinkApplyAutoStart: boolean;
  setDeepLinkApplyUrl: (url: string) => void;
  setDeepLinkApplyAutoStart: (on: boolean) => void;
}

/**
 * Feeds the flow the followed engine state and takes every apply request of the context: the
 * URL is emptied and auto start set back to on as soon as the request is taken.
 */
export function useApplyRequests(flow: ApplyFlow, source: ApplyRequestSource, engineState: EngineState): void {
  useEffect(() => {
    flow.on_engine_state(engineState);
  }, [flow, engineState]);

  // The URL taken last, until the context has emptied it: an effect that runs again for the same
  // value (a re-mount in development) does not take the request twice.
  const taken = useRef('');
  const { deepLinkApplyUrl: url, deepLinkApplyAutoStart: autoStart, setDeepLinkApplyUrl, setDeepLinkApplyAutoStart } = source;
  useEffect(() => {
    if (url === '') {
      taken.current = '';
      return;
    }
    if (taken.current === url) return;
    taken.current = url;
    // The add dialog notes its name under the URL; a deep link has none.
    const name = take_add_request_name(url);
    flow.request({ url, autoStart, name: autoStart ? undefined : name });
    setDeepLinkApplyUrl('');
    setDeepLinkApplyAutoStart(true);
  }, [flow, url, autoStart, setDeepLinkApplyUrl, setDeepLinkApplyAutoStart]);
}
