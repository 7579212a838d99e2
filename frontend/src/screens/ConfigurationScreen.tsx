import { ScreenPage } from './Placeholder';

export default function ConfigurationScreen() {
  return <ScreenPage title="configuration" />;
}
