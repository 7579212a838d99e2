/**
 * Whether the page is shown. The main window is hidden, not closed, when the user closes it, and
 * its page lives on: the home screen's polls and streams pause while the page is hidden (the web
 * view reports it through the document's visibility) and resume at once when it shows again.
 */

import { useEffect, useRef, useSyncExternalStore } from 'react';

export function page_visible(): boolean {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

function subscribe(onChange: () => void): () => void {
  document.addEventListener('visibilitychange', onChange);
  return () => document.removeEventListener('visibilitychange', onChange);
}

/** The page's visibility, redrawn on every change. */
export function usePageVisible(): boolean {
  return useSyncExternalStore(subscribe, page_visible, () => true);
}

/**
 * Calls `onShow` each time the page becomes visible again (not when the caller is first drawn),
 * from the visibility event itself: fresh values are asked for before the page draws again.
 */
export function useOnShow(onShow: () => void): void {
  const latest = useRef(onShow);
  useEffect(() => {
    latest.current = onShow;
  });
  useEffect(() => {
    const handler = () => {
      if (page_visible()) latest.current();
    };
    return subscribe(handler);
  }, []);
}
