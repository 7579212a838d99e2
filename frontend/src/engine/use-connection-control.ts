import { useContext, useEffect, useMemo, useRef, useState } from 'react';
import { AppContext } from '../frame/app-context';
import {
  CLOSED_REPAIR,
  createConnectionControl,
  is_loading_state,
  is_running_state,
  operation_status,
  type OperationStatus,
  type RepairState,
} from './connection-control';
import { engine_client } from './engine-client';
import { useEngineState } from './engine-state';

export interface ConnectionControlView {
  isRunning: boolean;
  isLoading: boolean;
  operationStatus: OperationStatus;
  repairState: RepairState;
  toggleService(noSubscription: boolean): Promise<void>;
  startService(noSubscription: boolean): Promise<void>;
  restartService(noSubscription: boolean): Promise<void>;
  onRepairSuccess(): void;
  onRepairClose(): void;
}

/** Connection control for a screen of the main window, over the followed engine state. */
export function useConnectionControl(): ConnectionControlView {
  const state = useEngineState();
  const app = useContext(AppContext);
  const [repairState, setRepairState] = useState<RepairState>(CLOSED_REPAIR);
  // The control reads the newest state and screen switch at each call, not those of its creation.
  const live = useRef({ state, setActiveScreen: app.setActiveScreen });
  useEffect(() => {
    live.current = { state, setActiveScreen: app.setActiveScreen };
  }, [state, app.setActiveScreen]);
  const control = useMemo(
    () =>
      // eslint-disable-next-line react-hooks/refs -- the getters run on user actions, never while rendering
      createConnectionControl({
        client: engine_client,
        engineState: () => live.current.state,
        setActiveScreen: (s) => live.current.setActiveScreen(s),
        onRepairState: setRepairState,
      }),
    [],
  );
  return {
    isRunning: is_running_state(state),
    isLoading: is_loading_state(state),
    operationStatus: operation_status(state),
    repairState,
    toggleService: control.toggleService,
    startService: control.startService,
    restartService: control.restartService,
    onRepairSuccess: control.onRepairSuccess,
    onRepairClose: control.onRepairClose,
  };
}
