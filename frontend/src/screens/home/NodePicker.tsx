import { useEffect, useState } from 'react';
import { node_delay, read_exit_gateway_view, select_node, type ExitGatewayView } from '../../engine/control-client';
import { usePolled } from '../../data/polled';
import { useOnScreen, usePageVisible } from '../../frame/page-visibility';
import { translate } from '../../utils/i18n';
import { delay_gate } from './delay-gate';
import { SelectMenu } from './SelectMenu';

/** How long an unknown delay shows "-" before it reads as a timeout. */
export const TIMEOUT_DELAY = 2000;
export const GATEWAY_KEY = 'exit-gateway-view';
export const GATEWAY_POLL_MS = 1000;
export const DELAY_POLL_MS = 5000;

/** Where the delay check stands: under way, passed (delays shown) or given up after its tries. */
export type DelayGatePhase = 'checking' | 'shown' | 'gave-up';

function DelayCell(props: { tag: string; shown: boolean; gaveUp: boolean }) {
  const visible = usePageVisible();
  // Only a node on screen is tested: a long list scrolled out of view asks nothing (a test is a
  // few bridge calls, and a provider's list can hold hundreds of nodes).
  const [cell, onScreen] = useOnScreen<HTMLSpanElement>();
  // The card's current node and its entry in the open list share one test.
  const { data } = usePolled(onScreen ? `node-delay:${props.tag}` : null, () => node_delay(props.tag), {
    every: DELAY_POLL_MS,
    active: visible,
    dedupeMs: 1000,
  });
  const known = typeof data === 'number';
  const [timedOut, setTimedOut] = useState(false);
  const [lastKnown, setLastKnown] = useState(known);
  if (lastKnown !== known) {
    setLastKnown(known);
    if (known) setTimedOut(false);
  }
  useEffect(() => {
    if (!props.shown || known || !onScreen) return;
    const t = setTimeout(() => setTimedOut(true), TIMEOUT_DELAY);
    return () => clearTimeout(t);
  }, [props.shown, known, onScreen]);

  if (!props.shown) {
    // The dots stay while delays are not shown, but stop moving once the check has given up: an
    // offline machine would otherwise animate them for ever.
    return (
      <span ref={cell} className="tavrix-node-delay" data-delay="pending" data-gate={props.gaveUp ? 'gave-up' : 'checking'}>
        <span className={`tavrix-spinner tavrix-spinner-dots tavrix-spinner-sm${props.gaveUp ? ' tavrix-spinner-still' : ''}`}>
          <span />
          <span />
          <span />
        </span>
      </span>
    );
  }
  if (known) {
    return (
      <span ref={cell} className="tavrix-node-delay" data-delay={data}>
        {data}ms
      </span>
    );
  }
  return (
    <span ref={cell} className="tavrix-node-delay tavrix-node-delay--unknown" data-delay="-">
      {timedOut ? translate('timeout') : '-'}
    </span>
  );
}

/** One node: its name (the tag "auto" by its message), the protocol badge and the delay. */
export function NodeRow(props: {
  name: string;
  view: ExitGatewayView;
  delaysShown: boolean;
  delaysGaveUp?: boolean;
  current?: boolean;
}) {
  if (props.name === '') {
    return <span className="tavrix-node-starting">{translate('starting')}</span>;
  }
  const label = props.name === 'auto' ? translate('auto') : props.name;
  const badge = props.view.nodeProtocols[props.name];
  return (
    <span className="tavrix-node-row" data-node={props.name}>
      <span className={`tavrix-node-name${props.current ? ' tavrix-select-current' : ''}`} title={label}>
        {label}
      </span>
      {props.view.showProtocol && (
        <span className="tavrix-node-badge" title={badge} style={{ visibility: badge ? 'visible' : 'hidden' }}>
          {badge ?? ''}
        </span>
      )}
      <DelayCell tag={props.name} shown={props.delaysShown} gaveUp={props.delaysGaveUp === true} />
    </span>
  );
}

function NodeMenu(props: { view: ExitGatewayView; onChosen: () => void }) {
  const { view } = props;
  // Built anew (and the gate run again) whenever the node list appears with the engine running.
  const [gate, setGate] = useState<DelayGatePhase>('checking');
  useEffect(() => {
    let live = true;
    void delay_gate().then((open) => {
      if (live) setGate(open ? 'shown' : 'gave-up');
    });
    return () => {
      live = false;
    };
  }, []);
  const delaysShown = gate === 'shown';
  const gaveUp = gate === 'gave-up';
  return (
    <SelectMenu
      name="node"
      items={view.all}
      keyOf={(tag) => tag}
      current={view.now}
      maxHeight={220}
      face={<NodeRow name={view.now} view={view} delaysShown={delaysShown} delaysGaveUp={gaveUp} />}
      renderItem={(tag, isCurrent) => (
        <NodeRow name={tag} view={view} delaysShown={delaysShown} delaysGaveUp={gaveUp} current={isCurrent} />
      )}
      onChoose={(tag) => {
        void select_node(tag).then(props.onChosen);
      }}
    />
  );
}

/** The node of the selector group, as the engine reports it; choices go to the engine. */
export function NodePicker(props: { running: boolean }) {
  const visible = usePageVisible();
  // Paused while the window is hidden, read again at once when it shows; nothing at all while
  // the engine does not run.
  const { data, error, refresh } = usePolled(props.running ? GATEWAY_KEY : null, () => read_exit_gateway_view(true), {
    every: GATEWAY_POLL_MS,
    active: visible,
    dedupeMs: 500,
    onFocus: true,
    onError: (err: unknown) => console.error('[home] reading the node group failed:', err),
  });
  if (!props.running) {
    return (
      <div className="tavrix-home-card tavrix-home-card--muted" data-node-picker="stopped">
        {translate('not_started')}
      </div>
    );
  }
  if (!data) {
    return (
      <div className="tavrix-home-card tavrix-home-card--muted" data-node-picker="loading">
        {/* The dot pulses while the first read is under way, and rests once a read has failed. */}
        <span className={`tavrix-home-dot tavrix-home-dot--blue${error === undefined ? ' tavrix-dot-pulse' : ''}`} />
        <span className="tavrix-home-bar" />
      </div>
    );
  }
  if (data.all.length === 0) {
    return (
      <div className="tavrix-home-card tavrix-home-card--muted" data-node-picker="empty">
        {translate('no_node')}
      </div>
    );
  }
  return (
    <div data-node-picker="list">
      <NodeMenu view={data} onChosen={() => void refresh()} />
    </div>
  );
}
