import { ScreenPage } from './Placeholder';

export default function RouterSettingsScreen() {
  return <ScreenPage title="router_settings" />;
}
