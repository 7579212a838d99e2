import { Globe, Power, Shield } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import useSWR from 'swr';
import { auto_connect_once } from '../../engine/auto-connect';
import { format_rate, type TrafficSample } from '../../engine/control-client';
import { engine_client } from '../../engine/engine-client';
import { useEngineState } from '../../engine/engine-state';
import { PrestartRepairDialog } from '../../engine/PrestartRepairDialog';
import { useConnectionControl } from '../../engine/use-connection-control';
import { useTrafficStream } from '../../engine/use-control-streams';
import { subscription_list, SUBSCRIPTION_LIST_KEY } from '../../data/subscriptions';
import { useAppContext } from '../../frame/app-context';
import { usePageVisible } from '../../frame/page-visibility';
import { translate, type MessageKey } from '../../utils/i18n';
import type { RuleMode } from '../../utils/settings-store';
import './home.css';
import { NetworkIndicators } from './NetworkIndicators';
import { NodePicker } from './NodePicker';
import { RULE_MODES, useRuleMode } from './rule-mode';
import { SubscriptionPicker } from './SubscriptionPicker';

export type ConnectionPhase = 'idle' | 'connecting' | 'on';

export function connection_phase(isLoading: boolean, isRunning: boolean): ConnectionPhase {
  if (isLoading) return 'connecting';
  return isRunning ? 'on' : 'idle';
}

function status_key(operationStatus: string, isRunning: boolean): MessageKey {
  if (operationStatus === 'starting') return 'connecting';
  if (operationStatus === 'stopping') return 'switching';
  return isRunning ? 'connected' : 'not_connected';
}

const MODE_ICONS = { rules: Shield, global: Globe } as const;

function RuleModeSwitch(props: { selected: string; onChange: (mode: RuleMode) => void }) {
  const buttons = useRef<Partial<Record<RuleMode, HTMLButtonElement | null>>>({});
  const [pill, setPill] = useState<{ left: number; width: number } | undefined>();
  useLayoutEffect(() => {
    const b = buttons.current[props.selected as RuleMode];
    setPill(b ? { left: b.offsetLeft, width: b.offsetWidth } : undefined);
  }, [props.selected]);
  return (
    <div className="tavrix-segmented tavrix-home-modes" role="group">
      {pill && <span className="tavrix-segmented-pill" style={{ left: pill.left, width: pill.width }} />}
      {RULE_MODES.map((mode) => {
        const Icon = MODE_ICONS[mode];
        return (
          <button
            key={mode}
            ref={(el) => {
              buttons.current[mode] = el;
            }}
            type="button"
            data-mode={mode}
            data-active={props.selected === mode}
            aria-pressed={props.selected === mode}
            title={translate(`${mode}_tip`)}
            className="tavrix-home-mode"
            onClick={() => props.onChange(mode)}
          >
            <Icon size={14} />
            <span>{translate(mode)}</span>
          </button>
        );
      })}
    </div>
  );
}

function RateLine(props: { sample: TrafficSample }) {
  const { sample } = props;
  return (
    <div className="tavrix-home-rates" data-rates>
      <span className="tavrix-home-rate tavrix-home-rate--up" data-rate="up">
        ↑ {format_rate(sample.upload)}
      </span>
      <span className="tavrix-home-rate tavrix-home-rate--down" data-rate="down">
        ↓ {format_rate(sample.download)}
      </span>
    </div>
  );
}

/**
 * The home screen: the connection tile and its status, the rules/global switch, the current
 * subscription, the node of the selector group and, while connected, the transfer rates.
 */
export default function HomeScreen() {
  const control = useConnectionControl();
  const engineState = useEngineState();
  const app = useAppContext();
  const { data: rows } = useSWR(SUBSCRIPTION_LIST_KEY, subscription_list);
  const noSubscription = rows === undefined || rows.length === 0;
  const phase = connection_phase(control.isLoading, control.isRunning);
  // Open only while running and the window shows (opened again at once when it shows); the last
  // sample stays for the next run until a new one arrives. A reload (a new configuration, the rule
  // mode) restarts the engine under the same connection: the stream of the old run ends and is
  // opened again, at once when the new run reports itself, else after the reopening pause.
  const visible = usePageVisible();
  const run = engineState.kind === 'running' ? engineState.since : undefined;
  const traffic = useTrafficStream(control.isRunning && visible, true, run);

  const live = useRef({ control, noSubscription, engineState });
  useEffect(() => {
    live.current = { control, noSubscription, engineState };
  });

  const reconnectAfterModeChange = useCallback(async () => {
    const { control: c, noSubscription: none } = live.current;
    if (c.isRunning || c.isLoading) await c.restartService(none);
  }, []);
  const ruleMode = useRuleMode(reconnectAfterModeChange);

  const onSubscriptionChosen = async (identifier: string, previous: string | undefined) => {
    if (identifier === previous || live.current.engineState.kind !== 'running') return;
    await engine_client.syncConfig();
    await live.current.control.restartService(live.current.noSubscription);
  };

  // Connect once after launch when asked, once the list and the deep-link check are known.
  const subscriptionCount = rows?.length;
  const { pendingDeepLinkChecked, deepLinkApplyUrl, deepLinkApplyActive } = app;
  useEffect(() => {
    if (subscriptionCount === undefined || !pendingDeepLinkChecked) return;
    void auto_connect_once({
      subscriptionCount,
      deepLinkChecked: pendingDeepLinkChecked,
      engineIdle: live.current.engineState.kind === 'idle',
      // The request is taken from the context at once; until its modal closes it is still pending.
      deepLinkApplyPending: deepLinkApplyUrl !== '' || deepLinkApplyActive,
      startService: (none) => live.current.control.startService(none),
    });
  }, [subscriptionCount, pendingDeepLinkChecked, deepLinkApplyUrl, deepLinkApplyActive]);

  return (
    <div className="tavrix-scrollpage">
      <div className="tavrix-page-inner tavrix-home" data-phase={phase} data-screen-page="home">
        <PrestartRepairDialog
          visible={control.repairState.visible}
          orphanPids={control.repairState.orphanPids}
          orphanProcesses={control.repairState.orphanProcesses}
          onSuccess={control.onRepairSuccess}
          onClose={control.onRepairClose}
        />
        <section className="tavrix-home-hero">
          <div className="tavrix-aura" />
          <button
            type="button"
            className={`tavrix-tile tavrix-tile--${phase} tavrix-home-tile`}
            aria-pressed={control.isRunning}
            aria-label="Toggle connection"
            disabled={control.isLoading}
            data-tile
            onClick={() => void control.toggleService(noSubscription)}
          >
            <Power size={44} strokeWidth={2.2} />
          </button>
          <div className="tavrix-home-status" data-status={phase}>
            <span className={`tavrix-home-dot${phase === 'idle' ? '' : ' tavrix-home-dot--blue'}${phase === 'connecting' ? ' tavrix-dot-pulse' : ''}`} />
            <span className="tavrix-home-status-text" data-status-text>
              {translate(status_key(control.operationStatus, control.isRunning))}
            </span>
          </div>
        </section>

        <RuleModeSwitch selected={ruleMode.selectedMode} onChange={(m) => ruleMode.changeMode(m).catch((err: unknown) => console.error('[home] storing the rule mode failed:', err))} />

        <section className="tavrix-home-section">
          <header className="tavrix-home-section-head">
            <span className="tavrix-home-section-title">{translate('current_subscription')}</span>
            <NetworkIndicators running={control.isRunning} engineUp={engineState.kind === 'running' || engineState.kind === 'starting'} />
          </header>
          <SubscriptionPicker
            rows={rows}
            onChosen={(id, previous) =>
              onSubscriptionChosen(id, previous).catch((err: unknown) => console.error(`${translate('update_config_failed')}:`, err))
            }
          />
        </section>

        <section className="tavrix-home-section">
          <header className="tavrix-home-section-head">
            <span className="tavrix-home-section-title">{translate('node_selection')}</span>
          </header>
          <NodePicker running={control.isRunning} />
        </section>

        {control.isRunning && <RateLine sample={traffic} />}
      </div>
    </div>
  );
}
