import { useEffect, useState } from 'react';
import { LOCAL_FILE_EXPIRE_MS } from '../../data/import';
import type { SubscriptionRecord } from '../../data/subscriptions';
import { known_expiry } from '../../data/userinfo';
import { translate } from '../../utils/i18n';
import { read_selected_subscription, write_setting, SETTING_KEYS } from '../../utils/settings-store';
import { SelectMenu } from './SelectMenu';

/** A date as year/month/day without leading zeros, in local time, whatever the language. */
export function numeric_date(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()}`;
}

export function expiry_label(expireTime: number | null): string {
  if (expireTime === LOCAL_FILE_EXPIRE_MS) return translate('local_file_no_expire');
  const known = known_expiry(expireTime);
  if (known === undefined) return '';
  return `${translate('expired_at')} ${numeric_date(known)}`;
}

/**
 * The row that is current for a list: the stored choice when it still exists, else the first row,
 * which is then stored (never with a reconnect).
 */
export async function settle_current(rows: SubscriptionRecord[]): Promise<string | undefined> {
  const first = rows[0];
  if (!first) return undefined;
  const stored = await read_selected_subscription();
  if (rows.some((r) => r.identifier === stored)) return stored;
  await write_setting(SETTING_KEYS.selected_subscription_identifier, first.identifier);
  return first.identifier;
}

export interface SubscriptionPickerProps {
  /** undefined while the list is loading. */
  rows: SubscriptionRecord[] | undefined;
  /** Runs after a new choice was stored, with the identifier stored before it. */
  onChosen: (identifier: string, previous: string | undefined) => unknown;
}

export function SubscriptionPicker(props: SubscriptionPickerProps) {
  const { rows } = props;
  const [current, setCurrent] = useState<string | undefined>();

  useEffect(() => {
    if (!rows) return;
    let live = true;
    settle_current(rows).then(
      (id) => {
        if (live) setCurrent(id);
      },
      (err: unknown) => console.error('[home] reading the selected subscription failed:', err),
    );
    return () => {
      live = false;
    };
  }, [rows]);

  if (!rows) {
    return (
      <div className="tavrix-home-card tavrix-home-card--muted" data-subscription-picker="loading">
        <span className="tavrix-home-dot tavrix-home-dot--blue tavrix-dot-pulse" />
        <span>{translate('loading')}</span>
      </div>
    );
  }
  if (rows.length === 0) {
    return (
      <div className="tavrix-home-card tavrix-home-card--muted" data-subscription-picker="empty">
        {translate('no_subscription')}
      </div>
    );
  }

  const row = rows.find((r) => r.identifier === current);
  const choose = async (r: SubscriptionRecord) => {
    const previous = await read_selected_subscription().catch(() => undefined);
    setCurrent(r.identifier);
    await write_setting(SETTING_KEYS.selected_subscription_identifier, r.identifier);
    await props.onChosen(r.identifier, previous);
  };

  return (
    <div data-subscription-picker="list">
      <SelectMenu
        name="subscription"
        items={rows}
        keyOf={(r) => r.identifier}
        current={current}
        maxHeight={256}
        face={<span data-subscription-current>{row?.name ?? translate('no_subscription')}</span>}
        renderItem={(r, isCurrent) => (
          <span className="tavrix-subscription-entry">
            <span className={isCurrent ? 'tavrix-select-current' : undefined}>{r.name}</span>
            <span className="tavrix-subscription-expiry">{expiry_label(r.expire_time)}</span>
          </span>
        )}
        onChoose={(r) => {
          choose(r).catch((err: unknown) => console.error(`${translate('update_config_failed')}:`, err));
        }}
      />
    </div>
  );
}
