/** Start work of the main shell that is not a screen's: the geometry line and the context-menu guard. */

import { read_setting, SETTING_KEYS } from '../utils/settings-store';

export function log_window_geometry(): void {
  const vv = window.visualViewport;
  console.info('[window-geometry:webview]', {
    innerWidth: window.innerWidth,
    innerHeight: window.innerHeight,
    outerWidth: window.outerWidth,
    outerHeight: window.outerHeight,
    devicePixelRatio: window.devicePixelRatio,
    screen: {
      width: window.screen.width,
      height: window.screen.height,
      availWidth: window.screen.availWidth,
      availHeight: window.screen.availHeight,
    },
    visualViewport: vv ? { width: vv.width, height: vv.height, scale: vv.scale } : null,
  });
}

/**
 * Cancels the web view's own context menu unless the developer toggle was on when the shell
 * started. The toggle is read once; until the read ends, and when it fails, menus stay cancelled.
 * Returns the function that removes the guard.
 */
export function install_context_menu_guard(): () => void {
  let allow = false;
  const onMenu = (ev: Event) => {
    if (!allow) ev.preventDefault();
  };
  window.addEventListener('contextmenu', onMenu);
  read_setting(SETTING_KEYS.developer_toggle_key, false).then(
    (v) => {
      allow = v === true;
    },
    () => undefined,
  );
  return () => window.removeEventListener('contextmenu', onMenu);
}
