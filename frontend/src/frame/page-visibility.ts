/**
 * Whether the page is shown. The main window is hidden, not closed, when the user closes it, and
 * its page lives on: the home screen's polls and streams pause while the page is hidden (the web
 * view reports it through the document's visibility) and resume at once when it shows again.
 */

import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';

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

// One observer for every element watched by `useOnScreen`: a long list watches a row each.
const onScreenWatchers = new Map<Element, (onScreen: boolean) => void>();
let onScreenObserver: IntersectionObserver | undefined;

function on_screen_observer(): IntersectionObserver {
  onScreenObserver ??= new IntersectionObserver((entries) => {
    for (const e of entries) onScreenWatchers.get(e.target)?.(e.isIntersecting);
  });
  return onScreenObserver;
}

/**
 * Whether the element given to the returned ref is on screen: inside the window and not scrolled
 * out of a list that clips it. It starts as not on screen and is told within a frame of being
 * drawn. Without an IntersectionObserver (the unit tests' DOM) everything counts as on screen.
 * The caller may hand the ref a new element at any time; the answer then follows that element.
 */
export function useOnScreen<T extends Element>(): [(el: T | null) => void, boolean] {
  const observable = typeof IntersectionObserver !== 'undefined';
  const [onScreen, setOnScreen] = useState(!observable);
  const watched = useRef<T | null>(null);
  const ref = useCallback(
    (el: T | null) => {
      if (!observable || el === watched.current) return;
      const observer = on_screen_observer();
      if (watched.current) {
        observer.unobserve(watched.current);
        onScreenWatchers.delete(watched.current);
      }
      watched.current = el;
      if (el) {
        onScreenWatchers.set(el, setOnScreen);
        observer.observe(el);
      }
    },
    [observable],
  );
  return [ref, onScreen];
}
