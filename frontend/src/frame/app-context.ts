import { createContext, useContext } from 'react';
import type { Language } from '../utils/i18n';

/** The main shell's screens. Only the first three have a dock button. */
export type ActiveScreen = 'home' | 'configuration' | 'settings' | 'router_settings' | 'developer_options';

export const DOCK_SCREENS = ['home', 'configuration', 'settings'] as const satisfies readonly ActiveScreen[];

/** The record the main shell hands to the screens, the deep-link flow and connection control. */
export interface AppContextValue {
  activeScreen: ActiveScreen;
  setActiveScreen: (screen: ActiveScreen) => void;
  /** Called after the caller stored the language and reloaded it: redraws the dock and the screen. */
  handleLanguageChange: (lang: Language) => void;
  deepLinkUrl: string;
  setDeepLinkUrl: (url: string) => void;
  deepLinkApplyUrl: string;
  setDeepLinkApplyUrl: (url: string) => void;
  deepLinkApplyAutoStart: boolean;
  setDeepLinkApplyAutoStart: (on: boolean) => void;
  pendingDeepLinkChecked: boolean;
  /** The apply modal is up (any phase but none): an apply counts as pending until it closes. */
  deepLinkApplyActive: boolean;
}

const nothing = () => undefined;

/** What a reader outside the main shell sees. */
export const DEFAULT_APP_CONTEXT: AppContextValue = {
  activeScreen: 'home',
  setActiveScreen: nothing,
  handleLanguageChange: nothing,
  deepLinkUrl: '',
  setDeepLinkUrl: nothing,
  deepLinkApplyUrl: '',
  setDeepLinkApplyUrl: nothing,
  deepLinkApplyAutoStart: true,
  setDeepLinkApplyAutoStart: nothing,
  pendingDeepLinkChecked: false,
  deepLinkApplyActive: false,
};

export const AppContext = createContext<AppContextValue>(DEFAULT_APP_CONTEXT);

export function useAppContext(): AppContextValue {
  return useContext(AppContext);
}
