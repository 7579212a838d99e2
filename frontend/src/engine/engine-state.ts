import { createContext, useContext } from 'react';
import type { EngineState } from '../bridge';

/** The engine state before any report has arrived. */
export const DEFAULT_ENGINE_STATE: EngineState = { kind: 'idle', epoch: 0 };

/** The engine state the main shell hands to everything below it. */
export const EngineStateContext = createContext<EngineState>(DEFAULT_ENGINE_STATE);

export function useEngineState(): EngineState {
  return useContext(EngineStateContext);
}
