/**
 * The notification-area icon and its menu, made by the main window's page through the host's
 * tray and menu operations. The menu follows whether the engine runs through a 500 ms poll of
 * `is_running`, and is rebuilt whole on the poll's changes, on every `status-changed`, at the end
 * of a toggle from the tray and when the pointer leaves the icon (the host sends "Leave" when the
 * icon's menu closes). "show" and "quit" are acted on by the back end; every other item here.
 */

import { channel, errorText, invoke, windowLabel, type AppPaths, type MenuEntry, type OsType, type TrayIconEvent } from '../bridge';
import { page_clock } from '../data/page-clock';
import { write_clipboard } from '../utils/clipboard';
import { load_language, translate } from '../utils/i18n';
import { MESSAGE_TABLES } from '../utils/message-tables';
import { PRODUCT_NAME } from '../utils/product';
import { proxy_port_setting, read_developer_toggle } from '../utils/settings-store';
import { engine_client, type EngineClient } from './engine-client';

export const RUNNING_POLL_MS = 500;

/** What one build of the menu knew; the items' actions use the values of the last build. */
export interface TrayMenuModel {
  running: boolean;
  port: number;
  /** The developer submenu's paths; absent while the developer switch is off. */
  paths?: AppPaths;
  entries: MenuEntry[];
}

/** The menu's items, top to bottom, each with `handler` = the page's item channel. */
export function tray_menu_entries(running: boolean, paths: AppPaths | undefined, handler: number): MenuEntry[] {
  const entries: MenuEntry[] = [
    { id: 'show', text: translate('menu_dashboard') },
    { id: 'enable', text: translate('menu_enable_proxy'), checked: running, enabled: true, handler },
    { id: 'copy_proxy', text: translate('menu_copy_env'), handler },
  ];
  if (paths) {
    entries.push({
      id: 'developer_menu',
      text: translate('menu_developer'),
      enabled: true,
      items: [
        { id: 'open_advanced_settings', text: translate('open_advanced_settings'), handler },
        { id: 'devtools', text: translate('menu_devtools'), handler },
        { id: 'open_log_dir', text: translate('menu_log_dir'), handler },
        { id: 'open_config_dir', text: translate('menu_config_dir'), handler },
      ],
    });
  }
  entries.push({ id: 'quit', text: translate('menu_quit') });
  return entries;
}

/** The text "Copy Env" puts on the clipboard: the shell's proxy variables for the local inbound. */
export function proxy_env_text(os: OsType, port: number): string {
  const http = `http://127.0.0.1:${port}`;
  if (os === 'windows') return `$env:HTTP_PROXY="${http}"; $env:HTTPS_PROXY="${http}"`;
  return [`export https_proxy=${http}`, `export http_proxy=${http}`, `export all_proxy=socks5://127.0.0.1:${port}`].join(' \n ');
}

/** The message shown when the configuration cannot be built for a start from the tray. */
export function tray_build_error_text(err: unknown): string {
  // Failures the builder names by message key, such as a subscription without a configuration.
  if (err instanceof Error && Object.prototype.hasOwnProperty.call(MESSAGE_TABLES.en, err.message)) return translate(err.message);
  return `${translate('connect_failed')}: ${errorText(err)}`;
}

export interface TrayDeps {
  client: Pick<EngineClient, 'start' | 'stop' | 'syncConfig' | 'is_running'>;
  /** A callback channel of the page. */
  channel: (handler: (payload: unknown) => void) => number;
  setInterval: (fn: () => void, ms: number) => unknown;
}

export const DEFAULT_TRAY_DEPS: TrayDeps = {
  client: engine_client,
  channel,
  // On the page's clock: the home screen's polls run in the same timer tasks.
  setInterval: (fn, ms) => page_clock.every(ms, fn),
};

function app_handle(): string {
  try {
    return windowLabel();
  } catch {
    return 'main';
  }
}

/** Lets go of a menu the page made and of every item in it; failures change nothing for the page. */
async function release_menu(rid: number): Promise<void> {
  const items = await invoke('plugin:menu|items', { rid }).catch(() => []);
  for (const [item, kind] of items) {
    if (kind === 'Submenu') await release_menu(item);
    else await invoke('plugin:resources|close', { rid: item }).catch(() => undefined);
  }
  await invoke('plugin:resources|close', { rid }).catch(() => undefined);
}

export class Tray {
  /** The tray icon's resource id; undefined until made, and for good when making it failed. */
  private rid: number | undefined;
  private settingUp: Promise<void> | undefined;
  private menuRid: number | undefined;
  private model: TrayMenuModel | undefined;
  private itemChannel: number | undefined;
  /** null until the first answer of `is_running`. */
  private lastRunning: boolean | null = null;
  private busy = false;

  constructor(private readonly deps: TrayDeps = DEFAULT_TRAY_DEPS) {}

  get running(): boolean | null {
    return this.lastRunning;
  }

  get made(): boolean {
    return this.rid !== undefined;
  }

  /** Makes the icon once per page; later calls reuse it. */
  setup(): Promise<void> {
    this.settingUp ??= this.make();
    return this.settingUp;
  }

  private async make(): Promise<void> {
    try {
      this.itemChannel = this.deps.channel((id) => void this.on_item(String(id)));
      const iconChannel = this.deps.channel((e) => void this.on_icon_event(e as TrayIconEvent));
      const menu = await this.build();
      let icon: number[] | number = await invoke('get_tray_icon');
      if (!Array.isArray(icon) || icon.length === 0) icon = await invoke('plugin:app|default_window_icon');
      const [rid] = await invoke('plugin:tray|new', {
        options: { icon, menu: [menu, 'Menu'], tooltip: PRODUCT_NAME },
        handler: iconChannel,
      });
      this.rid = rid;
      this.menuRid = menu;
      if ((await invoke('plugin:os|os_type')) === 'macos') await invoke('plugin:tray|set_icon_as_template', { rid, asTemplate: true });
    } catch (err) {
      console.error('Error setting up tray icon:', err);
      return;
    }
    this.deps.setInterval(() => void this.poll(), RUNNING_POLL_MS);
  }

  /** Reads what the menu shows and makes a new menu; answers its resource id. */
  private async build(): Promise<number> {
    await load_language();
    const running = await this.deps.client.is_running();
    this.lastRunning = running;
    const port = await proxy_port_setting();
    const paths = (await read_developer_toggle()) ? await invoke('get_app_paths') : undefined;
    const entries = tray_menu_entries(running, paths, this.itemChannel ?? 0);
    const [menu] = await invoke('plugin:menu|new', { kind: 'Menu', options: { items: entries } });
    this.model = { running, port, paths, entries };
    return menu;
  }

  /** Replaces the icon's menu with a new build; nothing while there is no icon. */
  async rebuild(): Promise<void> {
    const rid = this.rid;
    if (rid === undefined) return;
    const menu = await this.build();
    await invoke('plugin:tray|set_menu', { rid, menu: [menu, 'Menu'] });
    const old = this.menuRid;
    this.menuRid = menu;
    // The icon keeps the menu it shows; the page lets go of the one it replaced.
    if (old !== undefined && old !== menu) await release_menu(old);
  }

  private rebuild_logged(): Promise<void> {
    return this.rebuild().catch((err: unknown) => console.error('Failed to rebuild tray menu:', err));
  }

  /** One tick of the running poll; skipped while the previous one is still waiting. */
  async poll(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      const running = await this.deps.client.is_running();
      if (this.lastRunning === null) {
        this.lastRunning = running;
      } else if (this.lastRunning !== running) {
        this.lastRunning = running;
        await this.rebuild_logged();
      }
    } catch (err) {
      console.error('Failed to poll running status:', err);
    } finally {
      this.busy = false;
    }
  }

  on_icon_event(event: TrayIconEvent): Promise<void> {
    if (event?.type === 'Leave') return this.rebuild_logged();
    return Promise.resolve();
  }

  async on_item(id: string): Promise<void> {
    const model = this.model;
    try {
      switch (id) {
        case 'enable':
          return await this.toggle(model?.running ?? false);
        case 'copy_proxy':
          return await this.copy_proxy_env(model?.port);
        case 'open_advanced_settings':
          return void (await invoke('create_window', { app: app_handle(), title: 'Log', label: 'sing-box-log', windowTag: 'sing-box-log' }));
        case 'devtools':
          return void (await invoke('open_devtools'));
        case 'open_log_dir':
        case 'open_config_dir':
          return await this.open_directory(id === 'open_log_dir' ? model?.paths?.log_dir : model?.paths?.config_dir);
        default:
          return undefined;
      }
    } catch (err) {
      console.error(`[tray] ${id} failed:`, err);
    }
  }

  /**
   * "Enable Proxy" with the running value of the last build: stop, or build the configuration and
   * start. A build that fails ends the action with its error shown: the file on disk is not the
   * one the user's settings describe, so it is not run.
   */
  private async toggle(running: boolean): Promise<void> {
    const { client } = this.deps;
    if (running) {
      await client.stop();
    } else {
      const built = await new Promise<{ ok: true } | { ok: false; err: unknown }>((resolve) => {
        void client.syncConfig({ onSuccess: () => resolve({ ok: true }), onError: (err) => resolve({ ok: false, err }) });
      });
      if (!built.ok) {
        await invoke('plugin:dialog|message', { message: tray_build_error_text(built.err), title: translate('error'), kind: 'error' }).catch(
          (err: unknown) => console.error('[tray] dialog failed:', err),
        );
        return;
      }
      await client.start();
    }
    await this.rebuild();
  }

  private async copy_proxy_env(port: number | undefined): Promise<void> {
    try {
      const os = await invoke('plugin:os|os_type');
      await write_clipboard(proxy_env_text(os, port ?? (await proxy_port_setting())));
      console.info('Proxy configuration copied to clipboard');
    } catch (err) {
      console.error('Failed to copy proxy configuration:', err);
    }
  }

  /** Opens a folder in the file manager; a failure is shown (the menu has no screen for a toast). */
  private async open_directory(path: string | undefined): Promise<void> {
    try {
      if (path === undefined) throw new Error('no such directory in this menu');
      await invoke('open_directory', { path });
    } catch (err) {
      console.error('Failed to open directory:', err);
      await invoke('plugin:dialog|message', {
        message: `${translate('open_directory_failed')}: ${errorText(err)}`,
        title: translate('error'),
        kind: 'error',
      }).catch((e: unknown) => console.error('[tray] dialog failed:', e));
    }
  }
}

/** The main window's tray. */
export const main_tray = new Tray();

export function setup_tray(): Promise<void> {
  return main_tray.setup();
}

/** The rebuild other parts of the page ask for (after `status-changed`). */
export function rebuild_tray_menu(): Promise<void> {
  return main_tray.rebuild().catch((err: unknown) => console.error('Failed to rebuild tray menu:', err));
}
