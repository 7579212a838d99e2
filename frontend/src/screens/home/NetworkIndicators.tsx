import { Globe, Signal } from 'lucide-react';
import { useState } from 'react';
import useSWR from 'swr';
import { invoke } from '../../bridge';
import { useOnShow, usePageVisible } from '../../frame/page-visibility';
import { CAPTIVE_POLL_MS, CaptiveWatch, CONNECTIVITY_POLL_MS, vpn_view, wlan_view, type IndicatorView } from '../../engine/network-indicators';

export const CAPTIVE_STATUS_KEY = 'captive-portal-status';
export const CONNECTIVITY_KEY = 'ping-google';

function Indicator(props: { kind: 'wlan' | 'vpn'; view: IndicatorView }) {
  const Icon = props.kind === 'wlan' ? Signal : Globe;
  return (
    <span
      className={`tavrix-net-indicator tavrix-net-indicator--${props.view.tone}`}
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
  const { data: open, mutate: checkCaptive } = useSWR(CAPTIVE_STATUS_KEY, () => watch.check(), {
    refreshInterval: visible ? CAPTIVE_POLL_MS : 0,
  });
  const { data: reachable, mutate: checkReachable } = useSWR(
    props.engineUp ? CONNECTIVITY_KEY : null,
    () => invoke('ping_google'),
    {
      refreshInterval: visible ? CONNECTIVITY_POLL_MS : 0,
      dedupingInterval: CONNECTIVITY_POLL_MS / 2,
    },
  );
  useOnShow(() => {
    void checkCaptive();
    if (props.engineUp) void checkReachable();
  });
  return (
    <span className="tavrix-net-indicators">
      <Indicator kind="wlan" view={wlan_view(open)} />
      <Indicator kind="vpn" view={vpn_view(props.running, props.engineUp ? reachable : undefined)} />
    </span>
  );
}
