/**
 * Short notices at the top centre of the main window. One host draws them; any module may show
 * one. A loading toast is replaced by its outcome when the caller passes its id.
 */

import { Store } from '../utils/store';

export type ToastKind = 'success' | 'error' | 'loading';

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export const TOAST_DURATION_MS = 2000;

const toasts = new Store<Toast[]>([]);
let nextId = 1;
/** The latest showing of each toast id, so that the timer of a replaced showing removes nothing. */
const showing = new Map<number, number>();
let nextShowing = 1;

function publish(next: Toast[]): void {
  toasts.set(next);
}

export const subscribe_toasts = toasts.subscribe;

export const current_toasts = toasts.get;

export function dismiss_toast(id: number): void {
  showing.delete(id);
  publish(toasts.get().filter((t) => t.id !== id));
}

/**
 * Shows a toast; `replace` names a toast (usually a loading one) that this one takes the place
 * of. Loading toasts stay until replaced or dismissed; the others go after `duration` ms.
 */
export function show_toast(kind: ToastKind, text: string, opts: { duration?: number; replace?: number } = {}): number {
  const id = opts.replace ?? nextId++;
  const serial = nextShowing++;
  showing.set(id, serial);
  const rest = toasts.get().filter((t) => t.id !== id);
  publish([...rest, { id, kind, text }]);
  if (kind !== 'loading') {
    setTimeout(() => {
      if (showing.get(id) === serial) dismiss_toast(id);
    }, opts.duration ?? TOAST_DURATION_MS);
  }
  return id;
}

export const toast = {
  success: (text: string, opts?: { duration?: number; replace?: number }) => show_toast('success', text, opts),
  error: (text: string, opts?: { duration?: number; replace?: number }) => show_toast('error', text, opts),
  loading: (text: string) => show_toast('loading', text),
};
