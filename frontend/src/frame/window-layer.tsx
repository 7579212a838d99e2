import type { CSSProperties, ReactNode } from 'react';
import { createPortal } from 'react-dom';

/**
 * Where dialogs and sheets go: on the page's body, not inside the screen that opened them. A
 * screen slides in with a transform, and a fixed layer inside a transformed element is placed
 * against that element: a dialog opened during a screen switch would jump when the switch ends.
 */
export function WindowLayer(props: { children: ReactNode }) {
  return createPortal(props.children, document.body);
}

/**
 * A dialog on the window layer: a dimmed backdrop that closes it when pressed, and a card in the
 * middle of the window. `card` adds to the card's look or overrides it (insets, padding, height,
 * or another place altogether); `layer` carries the dialog's data attributes.
 */
export function DialogLayer(props: {
  label: string;
  onClose: () => void;
  card?: CSSProperties;
  layer?: Record<`data-${string}`, string | boolean | undefined>;
  children: ReactNode;
}) {
  return (
    <WindowLayer>
      <div className="tavrix-layer" role="dialog" aria-modal="true" aria-label={props.label} {...props.layer}>
        <div className="tavrix-backdrop" data-backdrop onClick={props.onClose} />
        <div
          style={{
            position: 'absolute',
            left: 20,
            right: 20,
            top: '50%',
            transform: 'translateY(-50%)',
            borderRadius: 14,
            background: 'var(--tavrix-card)',
            boxShadow: 'var(--tavrix-dialog-shadow)',
            color: 'var(--tavrix-label)',
            ...props.card,
          }}
        >
          {props.children}
        </div>
      </div>
    </WindowLayer>
  );
}
