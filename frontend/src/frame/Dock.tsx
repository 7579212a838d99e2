import { useMemo, useState } from 'react';
import { Home, Layers, Settings } from 'lucide-react';
import { translate } from '../utils/i18n';
import { DOCK_SCREENS, type ActiveScreen } from './app-context';

const ICONS = { home: Home, configuration: Layers, settings: Settings } as const;

/**
 * The bottom navigation bar. Labels are looked up again whenever the active screen, the shell's
 * language or `labelEpoch` (bumped once the stored language has been read) changes.
 */
export function Dock(props: {
  active: ActiveScreen;
  language: string;
  labelEpoch: number;
  onSelect: (screen: ActiveScreen) => void;
}) {
  const { active, language, labelEpoch, onSelect } = props;
  const [settingsHover, setSettingsHover] = useState(false);
  const labels = useMemo(
    () => DOCK_SCREENS.map((s) => translate(s)),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the table lookup reads the page language
    [active, language, labelEpoch],
  );
  return (
    <nav className="tavrix-dock">
      {DOCK_SCREENS.map((screen, i) => {
        const Icon = ICONS[screen];
        const turning = screen === 'settings' && settingsHover;
        return (
          <button
            key={screen}
            type="button"
            data-screen={screen}
            data-active={active === screen ? 'true' : 'false'}
            // A pointer press leaves the focus where it was: a dock button focused by a click
            // was drawn with the focus ring when the window became active again.
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => onSelect(screen)}
            onMouseEnter={screen === 'settings' ? () => setSettingsHover(true) : undefined}
            onMouseLeave={screen === 'settings' ? () => setSettingsHover(false) : undefined}
          >
            <Icon size={18} className="tavrix-dock-icon" style={turning ? { transform: 'rotate(180deg)' } : undefined} />
            <span className="tavrix-dock-label">{labels[i]}</span>
          </button>
        );
      })}
    </nav>
  );
}
