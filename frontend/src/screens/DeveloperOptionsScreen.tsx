import type { ThemePreference } from '../bridge';
import { useThemeControl } from '../frame/use-theme-control';
import { translate } from '../utils/i18n';
import { ScreenPage } from './Placeholder';

const THEMES: ThemePreference[] = ['system', 'light', 'dark'];

export default function DeveloperOptionsScreen() {
  const theme = useThemeControl();
  return (
    <ScreenPage title="developer_options">
      <div className="tavrix-grouped-card" role="radiogroup" aria-label={translate('appearance')}>
        {THEMES.map((t) => (
          <button
            key={t}
            type="button"
            role="radio"
            aria-checked={theme.pref === t}
            className="tavrix-row"
            data-theme-choice={t}
            onClick={() => void theme.setPref(t).catch((err) => console.warn('[theme] saving failed:', err))}
          >
            {translate(`theme_${t}`)}
          </button>
        ))}
      </div>
    </ScreenPage>
  );
}
