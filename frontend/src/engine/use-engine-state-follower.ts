import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { EngineState } from '../bridge';
import { EngineStateFollower, FailureDialog } from './engine-state-follower';

/**
 * Runs the engine-state follower for as long as the calling component lives and answers the
 * newest applied state. A failed state raises the failure dialog once per epoch unless
 * `applyShowing` says a deep-link apply dialog is handling it.
 */
export function useEngineStateFollower(applyShowing: boolean): EngineState {
  const [follower] = useState(() => new EngineStateFollower());
  const state = useSyncExternalStore(follower.subscribe, follower.current);
  const dialog = useRef<FailureDialog | null>(null);
  dialog.current ??= new FailureDialog();

  useEffect(() => {
    void follower.start();
    return () => follower.stop();
  }, [follower]);

  useEffect(() => {
    void dialog.current?.onState(state, applyShowing);
  }, [state, applyShowing]);

  return state;
}
