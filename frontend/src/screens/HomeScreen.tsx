import { ScreenPage } from './Placeholder';

export default function HomeScreen() {
  return <ScreenPage title="home" />;
}
