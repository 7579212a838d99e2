import type { ReactNode } from 'react';
import { createPortal } from 'react-dom';

/**
 * Where dialogs and sheets go: on the page's body, not inside the screen that opened them. A
 * screen slides in with a transform, and a fixed layer inside a transformed element is placed
 * against that element: a dialog opened during a screen switch would jump when the switch ends.
 */
export function WindowLayer(props: { children: ReactNode }) {
  return createPortal(props.children, document.body);
}
