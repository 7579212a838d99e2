import { CircleExclamationPoint, Globe } from 'lucide-react';
import { useState, type CSSProperties } from 'react';
import type { SubscriptionRecord } from '../../data/subscriptions';
import { is_used_up } from './format';

/** Outcome of each favicon address, for the life of the page: a failed one is not asked again. */
const favicon_outcome = new Map<string, 'ok' | 'fail'>();

const box: CSSProperties = {
  width: 32,
  height: 32,
  borderRadius: 8,
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  flex: '0 0 auto',
  border: 0,
  padding: 0,
  cursor: 'pointer',
};

export function SubscriptionIcon(props: { record: SubscriptionRecord; onPress?: () => void }) {
  const site = props.record.official_website ?? '';
  const src = site.startsWith('https') ? `${site}/favicon.ico` : '';
  const [failed, setFailed] = useState(() => favicon_outcome.get(src) === 'fail');

  let content;
  if (is_used_up(props.record)) {
    content = <CircleExclamationPoint size={18} color="var(--tavrix-red)" data-icon="used-up" />;
  } else if (src && !failed) {
    content = (
      <img
        src={src}
        alt=""
        loading="eager"
        width={20}
        height={20}
        onLoad={() => favicon_outcome.set(src, 'ok')}
        onError={() => {
          favicon_outcome.set(src, 'fail');
          setFailed(true);
        }}
      />
    );
  } else {
    content = <Globe size={18} color="var(--tavrix-label-secondary)" data-icon="globe" />;
  }
  const tint = is_used_up(props.record) ? 'rgba(255, 59, 48, 0.12)' : 'var(--tavrix-fill, rgba(120, 120, 128, 0.12))';
  return (
    <button
      type="button"
      data-subscription-icon
      style={{ ...box, background: tint }}
      onClick={(e) => {
        e.stopPropagation();
        props.onPress?.();
      }}
    >
      {content}
    </button>
  );
}
