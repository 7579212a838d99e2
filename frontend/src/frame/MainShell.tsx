import { lazy, Suspense, useCallback, useEffect, useMemo, useState, type ComponentType } from 'react';
import { SWRConfig } from 'swr';
import { ApplyModal } from '../deeplink/ApplyModal';
import { useApplyFlow, useApplyRequests, useDeepLinkInbox } from '../deeplink/use-deep-links';
import { EngineStateContext } from '../engine/engine-state';
import { useEngineStateFollower } from '../engine/use-engine-state-follower';
import HomeScreen from '../screens/HomeScreen';
import { load_language, type Language } from '../utils/i18n';
import { POLLED_VALUES } from '../utils/polled-values';
import { AppContext, type ActiveScreen, type AppContextValue } from './app-context';
import { Dock } from './Dock';
import { first_screen_drawn } from './first-paint';
import { install_context_menu_guard, log_window_geometry } from './shell-start';
import { RingSpinner } from './Spinner';
import { ToastHost } from './ToastHost';
import { UpdateProvider } from '../update/UpdateProvider';

/** The home screen's updater button, loaded on first use (nothing shows while it loads). */
const UpdaterButton = lazy(() => import('../update/UpdaterButton'));

/** Screens other than home are loaded on first use. */
const SCREENS: Record<ActiveScreen, ComponentType> = {
  home: HomeScreen,
  configuration: lazy(() => import('../screens/ConfigurationScreen')),
  settings: lazy(() => import('../screens/SettingsScreen')),
  router_settings: lazy(() => import('../screens/RouterSettingsScreen')),
  developer_options: lazy(() => import('../screens/DeveloperOptionsScreen')),
};

function ScreenArea(props: { screen: ActiveScreen; language: string }) {
  const Screen = SCREENS[props.screen] as ComponentType | undefined;
  // The first screen of the page shows at once; a screen the user switches to fades in.
  const key = `${props.screen}:${props.language}`;
  const [firstKey] = useState(key);
  const [switched, setSwitched] = useState(false);
  if (!switched && key !== firstKey) setSwitched(true);
  useEffect(() => {
    first_screen_drawn();
  }, []);
  return (
    <div className="tavrix-screen-area">
      <Suspense
        fallback={
          <div className="tavrix-screen-loading">
            <RingSpinner size="lg" />
          </div>
        }
      >
        {/* A new key re-creates the screen: on a screen switch and on a language switch. */}
        {Screen && (
          <div key={key} className={switched ? 'tavrix-screen-enter' : 'tavrix-screen-first'}>
            <Screen />
          </div>
        )}
      </Suspense>
    </div>
  );
}

/** The main window's shell: app context, engine state, toasts, screen area and dock. */
export function MainShell() {
  const [activeScreen, setActiveScreen] = useState<ActiveScreen>('home');
  const [shellLanguage, setShellLanguage] = useState<Language | 'unknown'>('unknown');
  const [labelEpoch, setLabelEpoch] = useState(0);
  const [deepLinkUrl, setDeepLinkUrl] = useState('');
  const [deepLinkApplyUrl, setDeepLinkApplyUrl] = useState('');
  const [deepLinkApplyAutoStart, setDeepLinkApplyAutoStart] = useState(true);
  const apply = useApplyFlow();
  // Links come one at a time: the next waits until the shell is done with the last one.
  const linkBusy = deepLinkUrl !== '' || deepLinkApplyUrl !== '' || apply.view.phase !== 'none';
  const pendingDeepLinkChecked = useDeepLinkInbox({ setActiveScreen, setDeepLinkUrl, setDeepLinkApplyUrl, busy: linkBusy });
  // An offered link the user leaves the configuration screen without is done with.
  const showScreen = useCallback((screen: ActiveScreen) => {
    setActiveScreen(screen);
    if (screen !== 'configuration') setDeepLinkUrl('');
  }, []);
  // While an apply is on screen its modal reports an engine failure instead of the failure dialog.
  const engineState = useEngineStateFollower(deepLinkApplyUrl !== '' || apply.view.phase !== 'none');
  useApplyRequests(apply.flow, { deepLinkApplyUrl, deepLinkApplyAutoStart, setDeepLinkApplyUrl, setDeepLinkApplyAutoStart }, engineState);

  useEffect(() => {
    log_window_geometry();
    const removeGuard = install_context_menu_guard();
    let live = true;
    void load_language().then(() => {
      if (live) setLabelEpoch((n) => n + 1);
    });
    return () => {
      live = false;
      removeGuard();
    };
  }, []);

  const context = useMemo<AppContextValue>(
    () => ({
      activeScreen,
      setActiveScreen: showScreen,
      handleLanguageChange: setShellLanguage,
      deepLinkUrl,
      setDeepLinkUrl,
      deepLinkApplyUrl,
      setDeepLinkApplyUrl,
      deepLinkApplyAutoStart,
      setDeepLinkApplyAutoStart,
      pendingDeepLinkChecked,
      deepLinkApplyActive: apply.view.phase !== 'none',
    }),
    [activeScreen, showScreen, deepLinkUrl, deepLinkApplyUrl, deepLinkApplyAutoStart, pendingDeepLinkChecked, apply.view.phase],
  );

  return (
    <AppContext.Provider value={context}>
      <EngineStateContext.Provider value={engineState}>
        <SWRConfig value={POLLED_VALUES}>
          <UpdateProvider>
            <ToastHost />
            <main className="tavrix-surface tavrix-shell">
              <ScreenArea screen={activeScreen} language={shellLanguage} />
              {activeScreen === 'home' && (
                <div className="tavrix-updater-overlay">
                  <Suspense fallback={null}>
                    <UpdaterButton />
                  </Suspense>
                </div>
              )}
              <Dock active={activeScreen} language={shellLanguage} labelEpoch={labelEpoch} onSelect={showScreen} />
            </main>
            <ApplyModal view={apply.view} onClose={() => apply.flow.close()} />
          </UpdateProvider>
        </SWRConfig>
      </EngineStateContext.Provider>
    </AppContext.Provider>
  );
}
