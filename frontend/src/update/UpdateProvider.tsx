import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { channel, invoke } from '../bridge';
import { request_user_agent } from '../data/import';
import { engine_client } from '../engine/engine-client';
import { UpdateLinkContext, type UpdateLink } from '../screens/settings/update-link';
import { translate } from '../utils/i18n';
import { after_first_paint } from '../frame/first-paint';
import { read_setting, store_delete, store_save, write_setting } from '../utils/settings-store';
import { update_text } from './update-texts';
import { phase_of, UpdatePolicy, type DownloadEvent, type UpdaterDeps } from './update-policy';

/** The host operations behind the update policy. */
export const HOST_UPDATER_DEPS: UpdaterDeps = {
  check: (args) => invoke('plugin:updater|check', args),
  download: (rid, onEvent) =>
    invoke('plugin:updater|download', { rid, onEvent: channel((p) => onEvent(p as DownloadEvent)) }),
  install: async (updateRid, bytesRid) => {
    await invoke('plugin:updater|install', { updateRid, bytesRid });
  },
  close: async (rid) => {
    await invoke('plugin:resources|close', { rid });
  },
  restart: async () => {
    await invoke('plugin:process|restart');
  },
  stopEngine: () => engine_client.stop(),
  readSetting: (key) => read_setting(key),
  writeSetting: (key, value) => write_setting(key, value),
  deleteSetting: async (key) => {
    await store_delete(key);
    await store_save();
  },
  confirm: async (message, title) =>
    (await invoke('plugin:dialog|message', { message, title, kind: 'info', buttons: 'OkCancel' })) === 'Ok',
  message: async (message, title, kind) => {
    await invoke('plugin:dialog|message', { message, title, kind });
  },
  userAgent: request_user_agent,
  translate: (key) => translate(key),
  now: () => Date.now(),
};

/**
 * The main window's update policy, started when the page loads and handed to the settings
 * screen's update row, the developer options and the home screen's updater button.
 */
export function UpdateProvider(props: { children: ReactNode; deps?: UpdaterDeps }) {
  const deps = props.deps ?? HOST_UPDATER_DEPS;
  const policy = useMemo(() => new UpdatePolicy(deps), [deps]);
  const state = useSyncExternalStore(
    (fn) => policy.subscribe(fn),
    () => policy.snapshot(),
  );
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);

  // With the host's own deps (the real page) the checks start after the first screen's paint.
  const hostDeps = props.deps === undefined;
  useEffect(() => {
    let live = true;
    // The policy's own start never fails; what could still fail here is only logged.
    const begin = () => {
      if (live) policy.start().catch((err) => console.error('Error during update:', err));
    };
    if (hostDeps) after_first_paint().then(begin, (err) => console.error('Error during update:', err));
    else begin();
    return () => {
      live = false;
      policy.stop();
    };
  }, [policy, hostDeps]);

  const link = useMemo<UpdateLink>(() => {
    const phase = phase_of(state);
    return {
      phase,
      version: state.updateInfo?.version,
      downloadProgress: state.downloadProgress,
      // The policy's timer clears the throttle when it ends, which draws this again.
      throttled: state.signatureThrottleUntil > deps.now(),
      busy,
      installing: state.installing,
      pressRow() {
        if (busyRef.current) return;
        busyRef.current = true;
        setBusy(true);
        void (async () => {
          try {
            const current = phase_of(policy.snapshot());
            if (current === 'ready') {
              try {
                await policy.installDownloadedUpdate();
              } catch (err) {
                console.error('Installation error:', err);
                await deps.message(translate('update_install_failed'), translate('error'), 'error');
              }
            } else if (current !== 'downloading') {
              const outcome = await policy.checkOutcome();
              if (outcome.failure !== undefined) {
                const reason = outcome.failure instanceof Error ? outcome.failure.message : String(outcome.failure);
                await deps.message(`${update_text('update_check_failed')}: ${reason}`, translate('update'), 'error');
              } else if (!outcome.info) {
                await deps.message(translate('no_update_available'), translate('update'), 'info');
              }
            }
          } catch (err) {
            console.error('Error during update:', err);
          } finally {
            busyRef.current = false;
            setBusy(false);
          }
        })();
      },
      triggerImmediateCheck() {
        policy.triggerImmediateCheck().catch((err) => console.error('Error during update:', err));
      },
      installFromButton() {
        // The policy runs one install sequence at a time; a tap while one runs starts nothing.
        if (policy.snapshot().installing) return;
        policy.installDownloadedUpdate().catch((err) => console.error('Installation error:', err));
      },
    };
  }, [state, busy, policy, deps]);

  return <UpdateLinkContext.Provider value={link}>{props.children}</UpdateLinkContext.Provider>;
}
