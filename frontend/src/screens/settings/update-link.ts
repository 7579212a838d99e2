/**
 * What the settings screen's update row and the developer options need of the update policy.
 * The main window's update provider hands it down; without one the row stays idle and a tap
 * does nothing (this build has no updater to ask).
 */

import { createContext, useContext } from 'react';

export type UpdatePhase = 'idle' | 'available' | 'downloading' | 'ready';

export interface UpdateLink {
  phase: UpdatePhase;
  /** Version of the found build, when there is one. */
  version?: string;
  /** Percent of the running download. */
  downloadProgress: number;
  /** Checks are refused for now (after a signature failure). */
  throttled: boolean;
  /** Whether a tap on the row is still being handled. */
  busy: boolean;
  /** An install sequence is running: the updater button takes no tap then. */
  installing?: boolean;
  /** A tap on the update row. */
  pressRow(): void;
  /** Checks at once when the interval of the stage has passed (after a stage change). */
  triggerImmediateCheck(): void;
  /** A tap on the home screen's updater button: install the downloaded build (failures only logged). */
  installFromButton?(): void;
}

export const IDLE_UPDATE_LINK: UpdateLink = {
  phase: 'idle',
  downloadProgress: 0,
  throttled: false,
  busy: false,
  pressRow: () => console.info('[update] no updater in this build'),
  triggerImmediateCheck: () => undefined,
};

export const UpdateLinkContext = createContext<UpdateLink>(IDLE_UPDATE_LINK);

export function useUpdateLink(): UpdateLink {
  return useContext(UpdateLinkContext);
}
