import { useEffect, useState } from 'react';
import { load_language, translate } from '../utils/i18n';

/** The log window's frame; it reads the language itself before it shows anything. */
export default function LogWindow() {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    void load_language().then(() => setReady(true));
  }, []);
  if (!ready) return null;
  return (
    <div className="tavrix-mac-window" data-view="log">
      <div className="tavrix-mac-toolbar">{translate('log_viewer')}</div>
      <div className="tavrix-mac-content" />
      <div className="tavrix-mac-statusbar" />
    </div>
  );
}
