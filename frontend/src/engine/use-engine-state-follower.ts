import { useEffect, useRef, useState } from 'react';
import type { EngineState } from '../bridge';
import { DEFAULT_ENGINE_STATE } from './engine-state';
import { EngineStateFollower, FailureDialog } from './engine-state-follower';

/**
 * Runs the engine-state follower for as long as the calling component lives and answers the
 * newest applied state. A failed state raises the failure dialog once per epoch unless
 * `applyShowing` says a deep-link apply dialog is handling it.
 */
export function useEngineStateFollower(applyShowing: boolean): EngineState {
  const [state, setState] = useState<EngineState>(DEFAULT_ENGINE_STATE);
  const dialog = useRef<FailureDialog | null>(null);
  dialog.current ??= new FailureDialog();

  useEffect(() => {
    const follower = new EngineStateFollower(setState);
    void follower.start();
    return () => follower.stop();
  }, []);

  useEffect(() => {
    void dialog.current?.onState(state, applyShowing);
  }, [state, applyShowing]);

  return state;
}
