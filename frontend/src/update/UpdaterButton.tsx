import { CloudUpload } from 'lucide-react';
import { useUpdateLink } from '../screens/settings/update-link';
import { translate } from '../utils/i18n';

/** The home screen's "Update" pill, shown only while a downloaded build waits to be installed. */
export default function UpdaterButton() {
  const link = useUpdateLink();
  if (link.phase !== 'ready') return null;
  return (
    <button
      type="button"
      className="tavrix-updater-button"
      aria-label={translate('install_new_update')}
      disabled={link.installing === true}
      onClick={() => {
        if (!link.installing) link.installFromButton?.();
      }}
    >
      <CloudUpload size={14} aria-hidden />
      <span>{translate('update')}</span>
    </button>
  );
}
