import { ChevronDown } from 'lucide-react';
import { useEffect, useState, type CSSProperties } from 'react';
import { invoke } from '../../bridge';
import { UPDATE_ALL_EVENT } from '../../data/import';
import { delete_subscription, mark_subscription_list_stale, type SubscriptionRecord } from '../../data/subscriptions';
import { translate } from '../../utils/i18n';
import { days_from_update, has_expiry, has_usage, is_local_file, is_used_up, usage_percent, usage_text } from './format';
import { SubscriptionIcon } from './SubscriptionIcon';
import { useRefreshSubscription } from './use-refresh';

export const MESSAGE_SHOWN_MS = 5000;

const BADGE: Record<string, CSSProperties> = {
  error: { color: '#FF3B30', background: 'rgba(255, 59, 48, 0.12)' },
  success: { color: '#34C759', background: 'rgba(52, 199, 89, 0.12)' },
  warning: { color: '#FF9500', background: 'rgba(255, 149, 0, 0.12)' },
};

const actionButton: CSSProperties = {
  flex: 1,
  border: 0,
  borderRadius: 8,
  padding: '6px 0',
  background: 'var(--tavrix-fill, rgba(120, 120, 128, 0.12))',
  color: 'var(--tavrix-label)',
  cursor: 'pointer',
  fontSize: 13,
};

export function open_website(url: string | null): void {
  if (url?.startsWith('http')) void invoke('plugin:opener|open_url', { url }).catch((err: unknown) => console.error(err));
}

export function UsageBar(props: { percent: number; red: boolean; busy?: boolean }) {
  return (
    <div style={{ height: 4, borderRadius: 2, background: 'var(--tavrix-fill, rgba(120, 120, 128, 0.16))', overflow: 'hidden' }}>
      <div
        data-usage-bar={props.percent}
        style={{
          width: `${props.percent}%`,
          height: '100%',
          background: props.red ? 'var(--tavrix-red)' : 'var(--tavrix-blue, #007AFF)',
          animation: props.busy ? 'tavrix-dot-pulse 1.2s ease-in-out infinite' : undefined,
        }}
      />
    </div>
  );
}

/** Usage and the days of the plan, each only when the server gave it. */
function PlanLine(props: { record: SubscriptionRecord }) {
  const r = props.record;
  const usage = usage_text(r);
  const days = has_expiry(r) ? `${days_from_update(r)} ${translate('days')}` : '';
  if (usage === '' && days === '') return <>{translate('no_usage_info')}</>;
  if (usage === '' || days === '') return <>{usage || days}</>;
  return (
    <>
      {usage} <span style={{ opacity: 0.5 }}>·</span> {days}
    </>
  );
}

export function SubscriptionRow(props: {
  record: SubscriptionRecord;
  expanded: boolean;
  onToggle: () => void;
  onDetails: () => void;
}) {
  const r = props.record;
  const { refresh, loading, message, messageType, reset } = useRefreshSubscription();
  const [deleting, setDeleting] = useState(false);
  const busy = loading || deleting;
  const usedUp = is_used_up(r);

  useEffect(() => {
    const onUpdateAll = () => void refresh(r.identifier).then(() => mark_subscription_list_stale());
    window.addEventListener(UPDATE_ALL_EVENT, onUpdateAll);
    return () => window.removeEventListener(UPDATE_ALL_EVENT, onUpdateAll);
  }, [refresh, r.identifier]);

  useEffect(() => {
    if (!message || loading) return;
    const t = setTimeout(reset, MESSAGE_SHOWN_MS);
    return () => clearTimeout(t);
  }, [message, loading, reset]);

  const onUpdate = () => void refresh(r.identifier).then(() => mark_subscription_list_stale());
  const onDelete = async () => {
    setDeleting(true);
    await delete_subscription(r.identifier);
    await new Promise((done) => setTimeout(done, 100));
    setDeleting(false);
    await mark_subscription_list_stale();
  };

  const name = deleting ? translate('deleting_subscription') : loading ? translate('updating') : r.name;
  return (
    <div data-subscription-row={r.identifier} data-busy={busy} style={{ opacity: busy ? 0.6 : 1 }}>
      <div
        role="button"
        tabIndex={0}
        aria-expanded={props.expanded}
        aria-disabled={busy}
        style={{ display: 'flex', gap: 12, alignItems: 'center', padding: '10px 16px', cursor: busy ? 'default' : 'pointer' }}
        onClick={() => {
          if (!busy) props.onToggle();
        }}
      >
        <SubscriptionIcon record={r} onPress={() => open_website(r.official_website)} />
        <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 4 }}>
          <div style={{ display: 'flex', gap: 6, alignItems: 'center' }}>
            <span data-row-name style={{ fontWeight: 600, color: usedUp ? 'var(--tavrix-red)' : undefined, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
              {name}
            </span>
            {message && (
              <span data-row-message={messageType} style={{ ...BADGE[messageType], fontSize: 11, borderRadius: 6, padding: '1px 6px' }}>
                {message}
              </span>
            )}
          </div>
          <div data-row-usage style={{ fontSize: 12, color: 'var(--tavrix-label-secondary)' }}>
            {is_local_file(r) ? translate('local_file_no_expire') : <PlanLine record={r} />}
          </div>
          {has_usage(r) && <UsageBar percent={usage_percent(r)} red={usedUp} busy={busy} />}
        </div>
        <ChevronDown size={16} style={{ transform: props.expanded ? 'rotate(180deg)' : undefined, transition: 'transform 0.2s' }} />
      </div>
      {props.expanded && !busy && (
        <div data-row-actions style={{ display: 'flex', gap: 8, padding: '0 16px 10px' }}>
          <button type="button" style={actionButton} onClick={props.onDetails}>
            {translate('details')}
          </button>
          <button type="button" style={actionButton} onClick={onUpdate}>
            {translate('update')}
          </button>
          <button type="button" style={{ ...actionButton, color: 'var(--tavrix-red)' }} onClick={() => void onDelete()}>
            {translate('delete')}
          </button>
        </div>
      )}
    </div>
  );
}
