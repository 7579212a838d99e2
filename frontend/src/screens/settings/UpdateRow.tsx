import { CircleCheck, CloudCheck, CloudDownload, CloudUpload } from 'lucide-react';
import { translate } from '../../utils/i18n';
import { IconTile, SettingsRow } from './pieces';
import { useUpdateLink } from './update-link';

/** The settings screen's update row: what the update policy is doing, and a tap to act on it. */
export function UpdateRow() {
  const link = useUpdateLink();
  const disabled = (link.busy && link.phase === 'idle') || (link.throttled && link.phase !== 'ready');
  const v = `v${link.version ?? ''}`;
  const press = () => link.pressRow();
  switch (link.phase) {
    case 'available':
      return (
        <SettingsRow
          id="update"
          icon={<IconTile color="var(--tavrix-blue)" background="rgba(0, 122, 255, 0.12)"><CloudDownload size={17} /></IconTile>}
          title={translate('update_available')}
          subTitle={v}
          badge={<span className="tavrix-badge-new">NEW</span>}
          disabled={disabled}
          onPress={press}
        />
      );
    case 'downloading': {
      const progress = Math.floor(link.downloadProgress);
      return (
        <SettingsRow
          id="update"
          icon={<IconTile color="var(--tavrix-blue)" background="rgba(0, 122, 255, 0.12)"><CloudDownload size={17} /></IconTile>}
          title={translate('downloading')}
          subTitle={v}
          badge={`${progress}%`}
          noChevron
          disabled={disabled}
          onPress={press}
          footer={
            <span className="tavrix-update-progress" aria-hidden>
              <span style={{ width: `${Math.max(0, Math.min(progress, 100))}%` }} />
            </span>
          }
        />
      );
    }
    case 'ready':
      return (
        <SettingsRow
          id="update"
          icon={<IconTile color="#34C759" background="rgba(52, 199, 89, 0.14)"><CloudCheck size={17} /></IconTile>}
          title={translate('install_new_update')}
          subTitle={translate('update_ready_hint', `${v} ready to install`)}
          badge={<CircleCheck size={18} color="#fff" fill="#34C759" />}
          disabled={disabled}
          onPress={press}
        />
      );
    default:
      return (
        <SettingsRow
          id="update"
          icon={<IconTile><CloudUpload size={17} /></IconTile>}
          title={translate('update')}
          disabled={disabled}
          onPress={press}
        />
      );
  }
}
