/**
 * What the home screen's connection tile and its rules/global switch do: connect (with the
 * prestart check and the repair dialog for a taken port), disconnect and reconnect. The
 * connection state itself is never kept here: it is the followed engine state.
 */

import { errorText, invoke, type EngineState, type OrphanProcess } from '../bridge';
import type { ActiveScreen } from '../frame/app-context';
import { translate } from '../utils/i18n';
import { proxy_port_setting } from '../utils/settings-store';
import type { EngineClient } from './engine-client';

export type OperationStatus = 'idle' | 'starting' | 'stopping';

export interface RepairState {
  visible: boolean;
  orphanPids: number[];
  /** Who the processes are (name and program path), as far as the back end could tell. */
  orphanProcesses: OrphanProcess[];
}

export const CLOSED_REPAIR: RepairState = { visible: false, orphanPids: [], orphanProcesses: [] };

export function is_running_state(s: EngineState): boolean {
  return s.kind === 'running';
}

export function is_loading_state(s: EngineState): boolean {
  return s.kind === 'starting' || s.kind === 'stopping';
}

export function operation_status(s: EngineState): OperationStatus {
  return s.kind === 'starting' || s.kind === 'stopping' ? s.kind : 'idle';
}

export interface ConnectionControlDeps {
  client: EngineClient;
  /** The followed engine state at the moment of the call. */
  engineState: () => EngineState;
  setActiveScreen: (screen: ActiveScreen) => void;
  /** Called whenever the repair dialog's state changes. */
  onRepairState: (state: RepairState) => void;
}

export interface ConnectionControl {
  toggleService(noSubscription: boolean): Promise<void>;
  startService(noSubscription: boolean): Promise<void>;
  restartService(noSubscription: boolean): Promise<void>;
  onRepairSuccess(): void;
  /** The repair dialog was cancelled, or closed after a failed clean-up: the held connect is dropped. */
  onRepairClose(): void;
  repairState(): RepairState;
}

async function error_dialog(message: string, titleKey: 'error' | 'tips'): Promise<void> {
  try {
    await invoke('plugin:dialog|message', { message, title: translate(titleKey), kind: 'error' });
  } catch (err) {
    console.error('[engine] dialog failed:', err);
  }
}

export function createConnectionControl(deps: ConnectionControlDeps): ConnectionControl {
  const { client } = deps;
  let repair: RepairState = CLOSED_REPAIR;
  let deferred: (() => void) | undefined;
  // True from the moment a connect passes its checks until the back end has answered its start
  // (or the build failed): a second connect meanwhile starts nothing.
  let connecting = false;

  const setRepair = (next: RepairState) => {
    repair = next;
    deps.onRepairState(next);
  };

  async function no_subscription(): Promise<void> {
    deps.setActiveScreen('configuration');
    await error_dialog(translate('please_add_subscription'), 'tips');
  }

  /** Builds the configuration and, when that worked, starts the engine; a failed build stops it. */
  function build_and_start(): void {
    connecting = true;
    void client.syncConfig({
      onSuccess: async () => {
        try {
          await client.start();
        } catch (err) {
          console.error('启动服务失败:', err);
        } finally {
          connecting = false;
        }
      },
      onError: async (err: unknown) => {
        connecting = false;
        console.error('同步配置失败:', err);
        // Whatever kept the configuration from being built or written is shown: a connect that
        // does nothing visible would pass for one still under way.
        // A subscription without a stored configuration, or with no node the engine can load.
        const message =
          err instanceof Error && (err.message === 'subscription_config_missing' || err.message === 'no_node')
            ? translate(err.message)
            : `${translate('connect_failed')}: ${errorText(err)}`;
        await error_dialog(message, 'error');
        try {
          await client.stop();
        } catch (stopErr) {
          console.error('停止服务失败:', stopErr);
        }
      },
    });
  }

  async function connect(): Promise<void> {
    if (connecting || deps.engineState().kind === 'starting') {
      console.info('[engine] a connect is already under way');
      return;
    }
    connecting = true;
    let check;
    try {
      check = await invoke('prestart_check', { port: await proxy_port_setting() });
    } catch (err) {
      connecting = false;
      throw err;
    }
    if (check.port_occupied && check.orphan_pids.length > 0) {
      connecting = false;
      deferred = build_and_start;
      setRepair({ visible: true, orphanPids: check.orphan_pids, orphanProcesses: check.orphan_processes ?? [] });
      return;
    }
    build_and_start();
  }

  async function startService(noSubscription: boolean): Promise<void> {
    if (noSubscription) return no_subscription();
    await connect();
  }

  async function toggleService(noSubscription: boolean): Promise<void> {
    if (noSubscription) return no_subscription();
    try {
      if (is_running_state(deps.engineState())) {
        try {
          await client.stop();
        } catch (err) {
          // The disconnect did not finish (a TUN service that does not answer): the engine stays
          // shown as running, and the user is told why.
          console.error('停止服务失败:', err);
          await error_dialog(errorText(err), 'error');
        }
        return;
      }
      await connect();
    } catch (err) {
      console.error('连接失败:', err);
      await error_dialog(`${translate('connect_failed')}: ${errorText(err)}`, 'error');
    }
  }

  async function restartService(noSubscription: boolean): Promise<void> {
    if (noSubscription) return no_subscription();
    const sync = await client.syncConfig();
    if (!sync.written) {
      // The engine would only load the configuration it already has: the change did not happen.
      await error_dialog(`${translate('connect_failed')}: ${errorText(sync.error)}`, 'error');
      return;
    }
    try {
      await client.reload(1000);
    } catch (err) {
      console.error('重启服务失败:', err);
      await error_dialog(translate('reconnect_failed'), 'error');
    }
  }

  function onRepairSuccess(): void {
    setRepair(CLOSED_REPAIR);
    const run = deferred;
    deferred = undefined;
    run?.();
  }

  function onRepairClose(): void {
    deferred = undefined;
    setRepair(CLOSED_REPAIR);
  }

  return { toggleService, startService, restartService, onRepairSuccess, onRepairClose, repairState: () => repair };
}
