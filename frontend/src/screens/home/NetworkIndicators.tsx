import { Globe, Signal } from 'lucide-react';
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge';
import { usePolled } from '../../data/polled';
import { usePageVisible } from '../../frame/page-visibility';
import { CAPTIVE_POLL_MS, CaptiveWatch, CONNECTIVITY_POLL_MS, vpn_view, wlan_view, type IndicatorView } from '../../engine/network-indicators';

export const CAPTIVE_STATUS_KEY = 'captive-portal-status';
export const CONNECTIVITY_KEY = 'ping-google';

/**
 * Runs `fn` once the frame now being prepared has been drawn (two animation frames on), so that a
 * style given then does not apply to that frame's changes. Answers the cancel.
 */
function after_next_frame(fn: () => void): () => void {
  if (typeof requestAnimationFrame !== 'function') {
    const timer = setTimeout(fn, 0);
    return () => clearTimeout(timer);
  }
  let id = requestAnimationFrame(() => {
    id = requestAnimationFrame(fn);
  });
  return () => cancelAnimationFrame(id);
}

/** `fades`: a change of tone fades in (not the first answer, which shows at once). */
function Indicator(props: { kind: 'wlan' | 'vpn'; view: IndicatorView; fades: boolean }) {
  const Icon = props.kind === 'wlan' ? Signal : Globe;
  return (
    <span
      className={`tavrix-net-indicator tavrix-net-indicator--${props.view.tone}${props.fades ? ' tavrix-net-indicator--fades' : ''}`}
      data-net-indicator={props.kind}
      data-tone={props.view.tone}
      title={props.view.title}
    >
      <Icon size={16} />
    </span>
  );
}

/**
 * The WLAN and VPN indicators at the right end of the current-subscription header. The captive
 * watch starts afresh with each home screen; the connectivity check is polled only while the
 * engine runs or starts (a stopped engine has no inbound to ask through).
 */
export function NetworkIndicators(props: { running: boolean; engineUp: boolean }) {
  const [watch] = useState(() => new CaptiveWatch());
  // Both checks pause while the window is hidden and run again at once when it shows.
  const visible = usePageVisible();
  const { data: open } = usePolled(CAPTIVE_STATUS_KEY, () => watch.check(), {
    every: CAPTIVE_POLL_MS,
    active: visible,
    dedupeMs: 2000,
    onFocus: true,
  });
  // Nothing is asked while the engine is down.
  const { data: reachable } = usePolled(props.engineUp ? CONNECTIVITY_KEY : null, () => invoke('ping_google'), {
    every: CONNECTIVITY_POLL_MS,
    active: visible,
    dedupeMs: CONNECTIVITY_POLL_MS / 2,
    onFocus: true,
  });
  // The WLAN indicator waits for its first answer without a tone of its own: that answer is drawn
  // at once, later changes fade. The VPN indicator rests faint while the engine is down.
  const [wlanAnswered, setWlanAnswered] = useState(false);
  useEffect(() => {
    if (open === undefined || wlanAnswered) return undefined;
    return after_next_frame(() => setWlanAnswered(true));
  }, [open, wlanAnswered]);
  return (
    <span className="tavrix-net-indicators">
      <Indicator kind="wlan" view={wlan_view(open)} fades={wlanAnswered} />
      <Indicator kind="vpn" view={vpn_view(props.running, props.engineUp ? reachable : undefined)} fades />
    </span>
  );
}
