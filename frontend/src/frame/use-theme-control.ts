import { useEffect, useMemo, useSyncExternalStore } from 'react';
import type { ThemePreference } from '../bridge';
import { ThemeControl, type ResolvedTheme } from './theme';

export interface ThemeControlView {
  pref: ThemePreference;
  resolved: ResolvedTheme;
  setPref: (pref: ThemePreference) => Promise<void>;
}

/** `theme_control` for a component: starts with it, stops when it goes. */
export function useThemeControl(): ThemeControlView {
  const control = useMemo(() => new ThemeControl(), []);
  useEffect(() => {
    void control.start();
    return () => control.stop();
  }, [control]);
  const state = useSyncExternalStore(control.subscribe, control.getState);
  return { pref: state.pref, resolved: state.resolved, setPref: (p) => control.setPref(p) };
}
