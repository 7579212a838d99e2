/** Which view a window shows, decided by the `windowTag` query value of the page address. */
export type View = 'main' | 'log' | 'empty';

export const LOG_WINDOW_TAG = 'sing-box-log';

export function view_for_address(search: string): View {
  const tag = new URLSearchParams(search).get('windowTag');
  if (tag === null) {
    console.warn('No windowTag found in URL, defaulting to main window');
    return 'main';
  }
  if (tag === 'main') return 'main';
  if (tag === LOG_WINDOW_TAG) return 'log';
  return 'empty';
}
