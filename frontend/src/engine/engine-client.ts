/**
 * The one wrapper through which the pages start, stop, reload and query the engine and rebuild
 * `config.json`. Commands only set actions going: what the engine actually does is reported by
 * the back end through `engine-state` (see the engine-state follower).
 */

import { errorText, invoke, windowLabel, type ProxyMode } from '../bridge';
import { build_engine_config, engine_config_path, type BuilderDeps } from '../config/builder';
import { template_mode_for, type TemplateMode } from '../config/template-mode';
import { read_subscription_config } from '../data/subscriptions';
import { translate } from '../utils/i18n';
import {
  control_secret,
  read_proxy_mode,
  read_rule_mode,
  read_selected_subscription,
  type UiProxyMode,
} from '../utils/settings-store';

/** The mode `start` is given for each stored proxy mode. */
export function engine_mode_for(mode: UiProxyMode): ProxyMode {
  if (mode === 'tun') return 'TunProxy';
  if (mode === 'manual') return 'ManualProxy';
  return 'SystemProxy';
}

const PORT_OCCUPIED_PREFIX = 'PORT_OCCUPIED_CANNOT_START:';

/** The port of the first "PORT_OCCUPIED_CANNOT_START:<digits>" in an error text, if any. */
export function occupied_port_of(text: string): string | undefined {
  const m = /PORT_OCCUPIED_CANNOT_START:(\d+)/.exec(text);
  return m ? m[1] : undefined;
}

/** The English text shown for a failed start that is not a taken port, in every language. */
export const START_FAILED_TEXT = 'Failed to start VPN service';

export interface SyncCallbacks {
  onSuccess?: () => unknown;
  onError?: (err: unknown) => unknown;
}

/** Whether `syncConfig` wrote the configuration, and why not when it did not. */
export type SyncOutcome = { written: true } | { written: false; error: unknown };

export interface EngineClient {
  start(): Promise<void>;
  stop(): Promise<void>;
  reload(delayMs: number): Promise<void>;
  is_running(): Promise<boolean>;
  /** Builds and writes `config.json`; never rejects. */
  syncConfig(callbacks?: SyncCallbacks): Promise<SyncOutcome>;
}

export interface EngineClientDeps {
  /** Builds and writes `config.json` for a template mode and subscription. */
  build: (mode: TemplateMode, identifier: string | undefined) => Promise<void>;
  sleep: (ms: number) => Promise<void>;
}

const defaultBuilderDeps: BuilderDeps = { read_subscription_config };

export const DEFAULT_ENGINE_CLIENT_DEPS: EngineClientDeps = {
  build: (mode, identifier) => build_engine_config(mode, identifier, defaultBuilderDeps),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

function app_handle(): string {
  try {
    return windowLabel();
  } catch {
    return 'main';
  }
}

export function createEngineClient(deps: EngineClientDeps = DEFAULT_ENGINE_CLIENT_DEPS): EngineClient {
  async function start(): Promise<void> {
    const path = await engine_config_path();
    const mode = engine_mode_for(await read_proxy_mode());
    console.info('启动VPN服务');
    console.info('模式:', mode);
    console.info('配置文件路径:', path);
    try {
      await invoke('start', { app: app_handle(), path, mode });
    } catch (err) {
      console.error('Failed to start VPN service:', err);
      const text = errorText(err);
      const port = text.includes(PORT_OCCUPIED_PREFIX) ? occupied_port_of(text) : undefined;
      const message = port !== undefined ? translate('port_occupied_cannot_start', { port }) : START_FAILED_TEXT;
      try {
        await invoke('plugin:dialog|message', { message, title: translate('error'), kind: 'error' });
      } catch (dialogErr) {
        console.error('[engine] dialog failed:', dialogErr);
      }
      throw err;
    }
  }

  async function stop(): Promise<void> {
    await invoke('stop', { app: app_handle() });
  }

  async function is_running(): Promise<boolean> {
    return invoke('is_running', { secret: await control_secret() });
  }

  async function reload(delayMs: number): Promise<void> {
    if (!(await is_running())) {
      console.warn('VPN service is not running, cannot reload config');
      return;
    }
    const tun = (await read_proxy_mode()) === 'tun';
    await deps.sleep(delayMs);
    const os = await invoke('plugin:os|os_type');
    if (os === 'windows' && !tun) {
      await stop();
      await deps.sleep(1000);
      await start();
    } else {
      await invoke('reload_config');
    }
  }

  async function syncConfig(callbacks: SyncCallbacks = {}): Promise<SyncOutcome> {
    try {
      const identifier = await read_selected_subscription();
      const proxyMode = await read_proxy_mode();
      const ruleMode = await read_rule_mode();
      if (proxyMode !== 'tun') console.info('使用普通模式');
      await deps.build(template_mode_for(proxyMode, ruleMode), identifier);
    } catch (err) {
      console.error('Failed to sync VPN config:', err);
      void Promise.resolve()
        .then(() => callbacks.onError?.(err))
        .catch((cbErr: unknown) => console.error('[engine] sync error callback failed:', cbErr));
      return { written: false, error: err };
    }
    // The callback is set going, not awaited: a caller that awaits only waits for the file.
    void Promise.resolve()
      .then(() => callbacks.onSuccess?.())
      .catch((cbErr: unknown) => console.error('[engine] sync callback failed:', cbErr));
    return { written: true };
  }

  return { start, stop, reload, is_running, syncConfig };
}

/** The main window's engine client. */
export const engine_client: EngineClient = createEngineClient();
