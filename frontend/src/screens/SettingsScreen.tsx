import { useAppContext } from '../frame/app-context';
import { translate } from '../utils/i18n';
import { ScreenPage } from './Placeholder';

export default function SettingsScreen() {
  const { setActiveScreen } = useAppContext();
  return (
    <ScreenPage title="settings">
      <div className="tavrix-grouped-card">
        <button type="button" className="tavrix-row" onClick={() => setActiveScreen('router_settings')}>
          {translate('router_settings')}
        </button>
        <button type="button" className="tavrix-row" onClick={() => setActiveScreen('developer_options')}>
          {translate('developer_options')}
        </button>
      </div>
    </ScreenPage>
  );
}
