import { Check, ClipboardCheck, Copy, Pencil, RefreshCw, Trash, X } from 'lucide-react';
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { errorText } from '../../bridge';
import {
  delete_subscription,
  mark_subscription_list_stale,
  read_subscription_config,
  rename_subscription,
  type SubscriptionRecord,
} from '../../data/subscriptions';
import { toast } from '../../frame/toast';
import { DialogLayer } from '../../frame/window-layer';
import { write_clipboard } from '../../utils/clipboard';
import { translate } from '../../utils/i18n';
import { days_from_now, format_date, format_date_time, format_relative_time, has_expiry, has_usage, is_local_file, is_used_up, usage_percent, usage_text } from './format';
import { open_website, UsageBar } from './SubscriptionRow';
import { SubscriptionIcon } from './SubscriptionIcon';
import { useRefreshSubscription } from './use-refresh';

const COPIED_MS = 1500;
const CONFIRM_MS = 3000;

const card: CSSProperties = { background: 'var(--tavrix-card)', borderRadius: 12, padding: '10px 14px', marginTop: 12 };
const line: CSSProperties = { display: 'flex', justifyContent: 'space-between', gap: 12, fontSize: 13, padding: '4px 0' };
const actionRow: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  gap: 8,
  width: '100%',
  border: 0,
  background: 'transparent',
  color: 'var(--tavrix-label)',
  padding: '8px 0',
  cursor: 'pointer',
  fontSize: 14,
};

function host_of(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

function Line(props: { label: string; children: ReactNode; title?: string }) {
  return (
    <div style={line} title={props.title}>
      <span style={{ color: 'var(--tavrix-label-secondary)' }}>{props.label}</span>
      <span>{props.children}</span>
    </div>
  );
}

/** Shown with `key` = the identifier, so that another subscription starts from a fresh state. */
export function DetailsSheet(props: { record: SubscriptionRecord; onClose: () => void }) {
  const r = props.record;
  const [editName, setEditName] = useState(r.name ?? '');
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [urlCopied, setUrlCopied] = useState(false);
  const [configCopied, setConfigCopied] = useState(false);
  const [copying, setCopying] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const { refresh, loading } = useRefreshSubscription();
  const field = useRef<HTMLInputElement>(null);
  const usedUp = is_used_up(r);

  useEffect(() => {
    if (editing) field.current?.select();
  }, [editing]);

  useEffect(() => {
    if (!confirmDelete) return;
    const t = setTimeout(() => setConfirmDelete(false), CONFIRM_MS);
    return () => clearTimeout(t);
  }, [confirmDelete]);

  // The "copied" marks go out on a timer, which must not outlive the sheet.
  const flashTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const timers = flashTimers.current;
    return () => {
      for (const t of timers) clearTimeout(t);
      timers.clear();
    };
  }, []);
  const flash = (set: (on: boolean) => void) => {
    set(true);
    const t = setTimeout(() => {
      flashTimers.current.delete(t);
      set(false);
    }, COPIED_MS);
    flashTimers.current.add(t);
  };

  const changed = editName.trim() !== '' && editName.trim() !== (r.name ?? '');
  const save = async () => {
    if (saving) return;
    if (!changed) {
      setEditing(false);
      return;
    }
    setSaving(true);
    try {
      await rename_subscription(r.identifier, editName);
      await mark_subscription_list_stale();
      toast.success(translate('name_updated'));
      setEditing(false);
    } catch (err) {
      toast.error(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  const copyUrl = async () => {
    try {
      await write_clipboard(r.subscription_url ?? '');
      flash(setUrlCopied);
      toast.success(translate('subscription_url_copied'));
    } catch {
      toast.error(translate('copy_error'));
    }
  };

  const copyConfig = async () => {
    if (copying) return;
    setCopying(true);
    try {
      const config = await read_subscription_config(r.identifier);
      if (config === undefined || config === null) {
        toast.error(translate('get_subscription_config_failed'));
        return;
      }
      await write_clipboard(JSON.stringify(config, null, 2));
      flash(setConfigCopied);
      toast.success(translate('config_content_copied'));
    } catch {
      toast.error(translate('copy_error'));
    } finally {
      setCopying(false);
    }
  };

  const onDelete = async () => {
    if (!confirmDelete) {
      setConfirmDelete(true);
      return;
    }
    await delete_subscription(r.identifier);
    await mark_subscription_list_stale();
    props.onClose();
  };

  const site = r.official_website ?? '';
  const expiry = r.expire_time ?? 0;
  return (
    <DialogLayer
      label={translate('details')}
      onClose={props.onClose}
      card={{ left: 16, right: 16, maxHeight: '90%', overflowY: 'auto', borderRadius: 16, padding: 16, background: 'var(--tavrix-surface, var(--tavrix-card))' }}
      layer={{ 'data-details-sheet': r.identifier }}
    >
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <h2 style={{ margin: 0, fontSize: 16, fontWeight: 600 }}>{translate('details')}</h2>
        <button type="button" aria-label={translate('close')} onClick={props.onClose} style={{ border: 0, background: 'transparent', cursor: 'pointer' }}>
          <X size={16} />
        </button>
      </div>

      <div style={card}>
        <div style={{ display: 'flex', gap: 10, alignItems: 'center' }}>
          <SubscriptionIcon record={r} />
          {editing ? (
            <div style={{ display: 'flex', gap: 6, flex: 1 }}>
              <input
                ref={field}
                data-name-field
                autoFocus
                value={editName}
                disabled={saving}
                onChange={(e) => setEditName(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void save();
                }}
                onBlur={() => void save()}
                style={{ flex: 1 }}
              />
              <button
                type="button"
                data-save-name
                aria-label={translate('save')}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => void save()}
                style={{ borderRadius: '50%', width: 26, height: 26, border: 0, opacity: changed ? 1 : 0.4, cursor: 'pointer' }}
              >
                <Check size={14} />
              </button>
            </div>
          ) : (
            <button
              type="button"
              data-sheet-name
              onClick={() => setEditing(true)}
              style={{ border: 0, background: 'transparent', fontSize: 15, fontWeight: 600, cursor: 'pointer', color: usedUp ? 'var(--tavrix-red)' : 'inherit', display: 'flex', gap: 6, alignItems: 'center' }}
            >
              {r.name} <Pencil size={12} />
            </button>
          )}
        </div>
        {site.startsWith('http') && !editing && (
          <button type="button" data-website onClick={() => open_website(site)} style={{ border: 0, background: 'transparent', color: 'var(--tavrix-blue, #007AFF)', fontSize: 12, padding: '2px 0', cursor: 'pointer' }}>
            {host_of(site)}
          </button>
        )}
        <Line label={translate('traffic_usage')}>{has_usage(r) ? usage_text(r) : translate('no_usage_info')}</Line>
        {has_usage(r) && <UsageBar percent={usage_percent(r)} red={usedUp} />}
        {is_local_file(r) ? (
          <Line label={translate('expired_at')}>{translate('local_file_no_expire')}</Line>
        ) : (
          has_expiry(r) && (
            <Line label={translate('expired_at')}>
              <span data-sheet-expiry>{`${format_date(expiry)} · ${days_from_now(r)} ${translate('days')}`}</span>
            </Line>
          )
        )}
        <Line label={translate('last_updated')} title={format_date_time(r.last_update_time ?? 0)}>
          {format_relative_time(r.last_update_time ?? 0)}
        </Line>
      </div>

      <div style={card}>
        <div style={{ fontSize: 12, color: 'var(--tavrix-label-secondary)' }}>{translate('subscription_url')}</div>
        <div data-sheet-url style={{ fontFamily: 'monospace', fontSize: 12, wordBreak: 'break-all', userSelect: 'text' }}>
          {r.subscription_url}
        </div>
      </div>

      <div style={card}>
        <button type="button" style={actionRow} data-copy-url onClick={() => void copyUrl()}>
          {urlCopied ? <ClipboardCheck size={16} color="#34C759" /> : <Copy size={16} />} {translate('copy_subscription_url')}
        </button>
        <button type="button" style={actionRow} data-copy-config onClick={() => void copyConfig()}>
          {configCopied ? <ClipboardCheck size={16} color="#34C759" /> : <Copy size={16} />} {translate('copy_config_content')}
        </button>
        <button
          type="button"
          style={actionRow}
          data-refresh
          disabled={loading}
          onClick={() => void refresh(r.identifier).then(() => mark_subscription_list_stale())}
        >
          <RefreshCw size={16} style={{ animation: loading ? 'tavrix-spin 1s linear infinite' : undefined }} />{' '}
          {loading ? translate('updating') : translate('refresh_now')}
        </button>
      </div>

      <div style={card}>
        <button type="button" style={{ ...actionRow, color: 'var(--tavrix-red)', justifyContent: 'center' }} data-sheet-delete onClick={() => void onDelete()}>
          <Trash size={16} /> {confirmDelete ? `${translate('confirm')} ${translate('delete')}?` : translate('delete')}
        </button>
      </div>
    </DialogLayer>
  );
}
