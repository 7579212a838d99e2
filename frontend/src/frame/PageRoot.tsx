import { lazy, Suspense, useState } from 'react';
import { view_for_address, type View } from './routing';
import { MainShell } from './MainShell';
import { useThemeControl } from './use-theme-control';

const LogWindow = lazy(() => import('../screens/LogWindow'));

/**
 * The root of every window's page: runs the page's theme control, reads `windowTag` once
 * when it is first drawn and shows the view it names.
 */
export function PageRoot() {
  useThemeControl();
  const [view] = useState<View>(() => view_for_address(window.location.search));
  if (view === 'main') return <MainShell />;
  if (view === 'log')
    return (
      <Suspense fallback={null}>
        <LogWindow />
      </Suspense>
    );
  return null;
}
