/**
 * The moment the main window's first screen has been drawn. Work the first screen does not need
 * (template priming and purge, subscription clean-up, the pending deep link, update checks) waits
 * for it, so that the page's start-up does no more than drawing before the first paint.
 */

import { page_state } from '../utils/page-state';

/** How long start work waits for the first frame at most. */
export const FIRST_PAINT_LIMIT_MS = 1000;

const page = page_state('first-paint', () => {
  let painted: (() => void) | undefined;
  const firstPaint = new Promise<void>((resolve) => {
    painted = resolve;
  });
  return { painted, firstPaint };
});

/** Resolves once the first screen has been painted (at once after that). */
export function after_first_paint(): Promise<void> {
  return page.firstPaint;
}

/**
 * Called by the main shell when its first screen is on the page: the promise resolves after the
 * next frame has been painted (the animation frame runs before the paint, the task after it).
 */
export function first_screen_drawn(): void {
  const done = page.painted;
  if (!done) return;
  page.painted = undefined;
  const after = () => setTimeout(done, 0);
  if (typeof requestAnimationFrame === 'function' && typeof document !== 'undefined' && document.visibilityState !== 'hidden') {
    requestAnimationFrame(after);
    // A window hidden before its next frame (closed at once, or started on a busy machine) may
    // never paint it: the tray and the pending link must not wait for ever.
    setTimeout(done, FIRST_PAINT_LIMIT_MS);
  } else {
    // A page started hidden (silent start) paints nothing: its work goes on at once.
    after();
  }
}
