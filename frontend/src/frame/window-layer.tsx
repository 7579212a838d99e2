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

type DataAttributes = Record<`data-${string}`, string | boolean | undefined>;

/**
 * The one layer every dialog and sheet sits on: on the window layer, a dimmed backdrop and the
 * content above it. Pressing the backdrop calls `onBackdrop` (nothing when there is none). With a
 * `label` the layer is the dialog (role and name); without one the content names itself.
 * `layer` and `backdrop` carry data attributes, `className` adds to the layer's classes.
 */
export function ModalLayer(props: {
  label?: string;
  className?: string;
  onBackdrop?: () => void;
  layer?: DataAttributes;
  backdrop?: DataAttributes;
  children: ReactNode;
}) {
  const dialog = props.label !== undefined ? ({ role: 'dialog', 'aria-modal': true, 'aria-label': props.label } as const) : {};
  return (
    <WindowLayer>
      <div className={props.className ? `tavrix-layer ${props.className}` : 'tavrix-layer'} {...dialog} {...props.layer}>
        <div className="tavrix-backdrop" {...props.backdrop} onClick={props.onBackdrop} />
        {props.children}
      </div>
    </WindowLayer>
  );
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
  layer?: DataAttributes;
  children: ReactNode;
}) {
  return (
    <ModalLayer label={props.label} layer={props.layer} backdrop={{ 'data-backdrop': true }} onBackdrop={props.onClose}>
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
    </ModalLayer>
  );
}
