/**
 * The one table of everything the pages ask of the host: the application's own commands, the
 * plugin operations the pages call, and the events they listen to or emit. Names, argument
 * records and answers are declared here and nowhere else; `invoke`, `listen` and `emit` in
 * ./index.ts take their types from these tables.
 *
 * Argument keys are the keys sent over the bridge (camelCase where a key has several words).
 * Answers are the JSON the host replies with; "nothing" is `null`.
 */

/** Engine state as the back end reports it, tagged by `kind`. Times are Unix seconds. */
export type EngineState =
  | { kind: 'idle'; epoch: number }
  | { kind: 'starting'; since: number; epoch: number; mode: EngineMode }
  | { kind: 'running'; since: number; epoch: number; mode: EngineMode }
  | { kind: 'stopping'; since: number; epoch: number }
  | { kind: 'failed'; reason: string; at: number; epoch: number };

export type EngineMode = 'tun' | 'mixed';
export type EngineKind = EngineState['kind'];

/** The mode names `start` accepts. */
export type ProxyMode = 'SystemProxy' | 'ManualProxy' | 'TunProxy';

export interface AppPaths {
  log_dir: string;
  data_dir: string;
  cache_dir: string;
  config_dir: string;
  local_data_dir: string;
}

export interface PendingDeepLink {
  data: string;
  apply: boolean;
}

/** A process that listens on the proxy port: its program's name and path, null when unknown. */
export interface OrphanProcess {
  pid: number;
  name: string | null;
  path: string | null;
}

export interface PrestartCheckResult {
  port_occupied: boolean;
  orphan_pids: number[];
  /** Who each of `orphan_pids` is, in the same order; absent from older back ends. */
  orphan_processes?: OrphanProcess[];
}

export interface KillOrphansResult {
  success: boolean;
  killed_pids: number[];
  port_released: boolean;
  message: string;
}

export interface FetchConfigResponse {
  data: unknown;
  headers: Record<string, string>;
  status: number;
}

/**
 * A configuration the back end downloaded and keeps for a statement of the page: as a value of
 * `plugin:sql|execute` it stands for the configuration's JSON text, which never comes to the page.
 */
export interface StagedText {
  staged_text: string;
}

/**
 * The answer of `fetch_config_staged`: as `FetchConfigResponse`, but a body of status 200 that
 * is a JSON object is staged (`config`, with its size in bytes) instead of sent; `config` is null
 * for any other answer.
 */
export interface StagedConfigResponse {
  config: (StagedText & { bytes: number }) | null;
  headers: Record<string, string>;
  status: number;
}

/** Payload of `status-changed` after the engine process or the TUN service ended. */
export interface ProcessExitPayload {
  code: number | null;
  signal: number | null;
}

/** State of the TUN helper service as `engine_probe` names it. */
export type ServiceProbeState = 'available' | 'start-pending' | 'running' | 'stop-pending' | 'other';

/** Window theme sent to the host; `null` leaves the choice to the operating system. */
export type WindowTheme = 'light' | 'dark' | null;

export type ThemePreference = 'light' | 'dark' | 'system';

type NoArgs = Record<string, never>;

interface Command<A, R> {
  args: A;
  answer: R;
}

/** The application's 29 own commands. Every window may call every one of them. */
export interface OwnCommands {
  // Application shell.
  /** `app` names the calling window; the back end does not read it. */
  create_window: Command<{ app?: string; label: string; windowTag: string; title: string }, null>;
  open_devtools: Command<NoArgs, null>;
  get_app_paths: Command<NoArgs, AppPaths>;
  get_tray_icon: Command<NoArgs, number[]>;
  open_directory: Command<{ path: string }, null>;
  get_app_version: Command<NoArgs, string>;
  version: Command<NoArgs, string>;
  set_native_window_theme: Command<{ theme: WindowTheme }, null>;
  read_logs: Command<{ isError: boolean }, string>;
  get_pending_deep_link: Command<NoArgs, PendingDeepLink | null>;
  // Engine control.
  /** `app` names the calling window; the back end does not read it. */
  start: Command<{ app?: string; path: string; mode: ProxyMode }, null>;
  stop: Command<{ app?: string }, null>;
  is_running: Command<{ secret: string }, boolean>;
  reload_config: Command<NoArgs, string>;
  prestart_check: Command<{ port?: number }, PrestartCheckResult>;
  kill_orphans: Command<{ port?: number }, KillOrphansResult>;
  get_engine_state: Command<NoArgs, EngineState>;
  clear_engine_error: Command<NoArgs, null>;
  engine_ensure_installed: Command<NoArgs, null>;
  engine_probe: Command<NoArgs, ServiceProbeState>;
  read_effective_config: Command<NoArgs, string>;
  // Network services.
  get_optimal_local_dns_server: Command<NoArgs, string>;
  fetch_config_with_optimal_dns: Command<{ url: string; userAgent: string }, FetchConfigResponse>;
  /** The same download for the import; the configuration stays in the back end. */
  fetch_config_staged: Command<{ url: string; userAgent: string }, StagedConfigResponse>;
  verify_deep_link_url: Command<{ url: string }, boolean>;
  check_captive_portal_status: Command<NoArgs, number>;
  get_captive_redirect_url: Command<NoArgs, string>;
  open_browser: Command<{ url: string; app?: string }, null>;
  ping_google: Command<NoArgs, boolean>;
  /** The engine's node group in one call: the bodies of /proxies/ExitGateway and (with badges on) /proxies. */
  read_node_group: Command<{ port?: number }, { showProtocol: boolean; group: string; proxies: string | null }>;
  get_lan_ip: Command<NoArgs, string>;
}

/** Directories `plugin:path|resolve_directory` knows. */
export type BaseDirectory = 'app_config' | 'app_data' | 'app_local_data' | 'app_cache' | 'app_log' | 'resource' | 'temp';

/** Store options given when a store file is opened. */
export interface StoreLoadOptions {
  /** Values of keys the file does not hold; `reset` returns the store to them. */
  defaults: Record<string, unknown>;
  /** Save on its own after changes: `true` (after 100 ms) or the debounce in milliseconds. */
  autoSave: boolean | number;
}

/**
 * Plugin operations the pages call, by their bridge names. Later screens add their operations
 * here (sql, fs, http, dialog, tray, ...).
 */
export interface PluginOperations {
  'plugin:store|load': Command<{ path: string; options: StoreLoadOptions }, number>;
  /** Answers (value, exists). */
  'plugin:store|get': Command<{ rid: number; key: string }, [unknown, boolean]>;
  /** Answers (value, exists) for each key, in the order of `keys`. */
  'plugin:store|get_many': Command<{ rid: number; keys: string[] }, [unknown, boolean][]>;
  'plugin:store|set': Command<{ rid: number; key: string; value: unknown }, null>;
  /** Answers whether the key existed. */
  'plugin:store|delete': Command<{ rid: number; key: string }, boolean>;
  'plugin:store|keys': Command<{ rid: number }, string[]>;
  'plugin:store|save': Command<{ rid: number }, null>;
  'plugin:store|has': Command<{ rid: number; key: string }, boolean>;
  'plugin:store|clear': Command<{ rid: number }, null>;
  /** Back to the defaults given at load. */
  'plugin:store|reset': Command<{ rid: number }, null>;
  'plugin:store|values': Command<{ rid: number }, unknown[]>;
  /** [key, value] pairs. */
  'plugin:store|entries': Command<{ rid: number }, [string, unknown][]>;
  'plugin:store|length': Command<{ rid: number }, number>;
  /** Replaces the content by the file's. */
  'plugin:store|reload': Command<{ rid: number }, null>;
  /** A handle of a store some page or the back end has open, or null. */
  'plugin:store|get_store': Command<{ path: string }, number | null>;
  'plugin:window|set_theme': Command<{ label: string; value: WindowTheme }, null>;
  /** The operating system's locale as a language tag such as "zh-CN", or null. */
  'plugin:os|locale': Command<NoArgs, string | null>;
  'plugin:path|resolve_directory': Command<{ directory: BaseDirectory; path?: string }, string>;
  'plugin:path|join': Command<{ paths: string[] }, string>;
  /**
   * The host's message dialog; resolves with the pressed button when the user has closed it (the
   * shell always names one; test hosts that close it at once may answer null).
   */
  'plugin:dialog|message': Command<{ message: string; title?: string; kind?: DialogKind; buttons?: DialogButtons }, DialogAnswer | null>;

  // --- shell: events, windows, paths, app identity, OS, process, opener, clipboard, deep link ---
  /** Follows an event in this window; `handler` is a callback channel that gets {event, id, payload}. Answers the id. */
  'plugin:event|listen': Command<{ event: string; handler: number; target?: ListenTarget }, number>;
  'plugin:event|unlisten': Command<{ event: string; eventId: number }, null>;
  /** Fails for the back end's own events (engine-state, backend-log, deep_link_pending, status-changed with a payload). */
  'plugin:event|emit': Command<{ event: string; payload?: unknown }, null>;
  'plugin:event|emit_to': Command<{ target: string | { label: string }; event: string; payload?: unknown }, null>;
  /** Window operations act on the calling window unless `label` names another. */
  'plugin:window|show': Command<{ label?: string }, null>;
  'plugin:window|hide': Command<{ label?: string }, null>;
  'plugin:window|close': Command<{ label?: string }, null>;
  'plugin:window|minimize': Command<{ label?: string }, null>;
  'plugin:window|set_focus': Command<{ label?: string }, null>;
  'plugin:window|is_visible': Command<{ label?: string }, boolean>;
  'plugin:window|title': Command<{ label?: string }, string>;
  /** The theme set with set_theme, else the system's. */
  'plugin:window|theme': Command<{ label?: string }, 'light' | 'dark'>;
  'plugin:window|inner_size': Command<{ label?: string }, { width: number; height: number }>;
  'plugin:window|get_all_windows': Command<NoArgs, string[]>;
  'plugin:path|basename': Command<{ path: string; ext?: string }, string>;
  'plugin:path|dirname': Command<{ path: string }, string>;
  /** Without the dot; fails when there is none. */
  'plugin:path|extname': Command<{ path: string }, string>;
  'plugin:path|is_absolute': Command<{ path: string }, boolean>;
  'plugin:path|normalize': Command<{ path: string }, string>;
  /** Joined onto the working folder and normalised. */
  'plugin:path|resolve': Command<{ paths: string[] }, string>;
  'plugin:app|name': Command<NoArgs, string>;
  'plugin:app|version': Command<NoArgs, string>;
  'plugin:app|identifier': Command<NoArgs, string>;
  /** The product's 32 x 32 window icon as a new image resource id (see `plugin:image|*`). */
  'plugin:app|default_window_icon': Command<NoArgs, number>;
  /** The version of the shell's UI toolkit. */
  'plugin:app|toolkit_version': Command<NoArgs, string>;
  'plugin:os|platform': Command<NoArgs, OsType>;
  'plugin:os|family': Command<NoArgs, 'windows' | 'unix'>;
  /** "exe" on Windows, "" elsewhere. */
  'plugin:os|exe_extension': Command<NoArgs, string>;
  /** Frees a resource the page holds; fails for an unknown id. */
  'plugin:resources|close': Command<{ rid: number }, null>;
  /** Asks the update endpoints; null when no newer build is offered. */
  'plugin:updater|check': Command<{ timeout?: number; headers?: [string, string][] }, UpdaterInfo | null>;
  /** Downloads and verifies the update; `onEvent` is a callback channel for its progress. Answers the bytes' id. */
  'plugin:updater|download': Command<{ rid: number; onEvent?: number }, number>;
  /** Starts the verified installer; the application then quits. */
  'plugin:updater|install': Command<{ updateRid: number; bytesRid: number }, null>;
  'plugin:process|exit': Command<{ code?: number }, null>;
  'plugin:process|restart': Command<NoArgs, null>;
  'plugin:clipboard-manager|write_text': Command<{ text: string }, null>;
  /** The deep links the application was started with, or null. */
  'plugin:deep-link|get_current': Command<NoArgs, string[] | null>;
  /** Only http, https, mailto and tel addresses; no program runs. */
  'plugin:shell|open': Command<{ path: string }, null>;
  // --- end of shell operations ----------------------------------------------------------------

  // --- engine configuration: templates, configuration file, OS type ---------------------------
  /** The operating system's family. */
  'plugin:os|os_type': Command<NoArgs, OsType>;
  /**
   * Replaces the whole content of a file (creating it when missing) with `data`, written as
   * UTF-8; `path` is relative to `options.baseDir` when one is given. The shell writes a temporary file in the same folder and renames it into place, so a
   * reader sees the old content or the new one, never a part.
   */
  'plugin:fs|write_file': Command<{ path: string; data: string; options?: FsWriteOptions }, null>;
  /** Prepares a request; answers its resource id. Nothing is sent yet. */
  'plugin:http|fetch': Command<{ clientConfig: HttpClientConfig }, number>;
  /** Sends a prepared request and answers the response head; `rid` then names its body. */
  'plugin:http|fetch_send': Command<{ rid: number }, HttpResponseHead>;
  /**
   * Reads the whole body of a response, decoded as UTF-8 text. (With `chunked` true it answers
   * the next bytes of the body instead: see `read_body_chunk`.)
   */
  'plugin:http|fetch_read_body': Command<{ rid: number }, string>;
  /** Abandons a request (prepared, in flight, or with an unread body). */
  'plugin:http|fetch_cancel': Command<{ rid: number }, null>;
  /** Drops the unread body of a response whose head has been answered. */
  'plugin:http|fetch_cancel_body': Command<{ rid: number }, null>;
  // --- end of engine configuration operations -------------------------------------------------

  // --- subscriptions: database, local files, opener, OS details -------------------------------
  /** Opens a database ("sqlite:<file>", migrations applied); answers the name later calls use. */
  'plugin:sql|load': Command<{ db: string }, string>;
  /** Runs one statement with its positional `?` values bound in order. */
  'plugin:sql|execute': Command<{ db: string; query: string; values: SqlValue[] }, SqlExecuteResult>;
  /** Runs a query; rows as objects keyed by column name (INTEGER as number, NULL as null). */
  'plugin:sql|select': Command<{ db: string; query: string; values: SqlValue[] }, SqlRow[]>;
  'plugin:sql|close': Command<{ db?: string }, boolean>;
  /** The whole file as UTF-8 text; the page's path scopes apply. */
  'plugin:fs|read_text_file': Command<{ path: string; options?: FsOptions }, string>;
  /** Whether the path exists (a path outside the scope fails). */
  'plugin:fs|exists': Command<{ path: string; options?: FsOptions }, boolean>;
  /** The whole file as byte values. */
  'plugin:fs|read_file': Command<{ path: string; options?: FsOptions }, number[]>;
  /** As `write_file`, with text only. */
  'plugin:fs|write_text_file': Command<{ path: string; data: string; options?: FsWriteOptions }, null>;
  /** Creates (or empties) a file for writing; answers its handle. */
  'plugin:fs|create': Command<{ path: string; options?: FsOptions }, number>;
  /** Appends to a file created with `create`; answers the number of bytes written. */
  'plugin:fs|write': Command<{ rid: number; data: string | number[] }, number>;
  'plugin:fs|ftruncate': Command<{ rid: number; len?: number }, null>;
  'plugin:fs|truncate': Command<{ path: string; len?: number; options?: FsOptions }, null>;
  'plugin:fs|mkdir': Command<{ path: string; options?: FsOptions & { recursive?: boolean } }, null>;
  'plugin:fs|read_dir': Command<{ path: string; options?: FsOptions }, FsDirEntry[]>;
  'plugin:fs|remove': Command<{ path: string; options?: FsOptions & { recursive?: boolean } }, null>;
  'plugin:fs|rename': Command<
    { oldPath: string; newPath: string; options?: { oldPathBaseDir?: BaseDirectory; newPathBaseDir?: BaseDirectory } },
    null
  >;
  /** The target is replaced whole (written beside it, then renamed). */
  'plugin:fs|copy_file': Command<
    { fromPath: string; toPath: string; options?: { fromPathBaseDir?: BaseDirectory; toPathBaseDir?: BaseDirectory } },
    null
  >;
  /** Opens a text file for reading line by line; answers the reader's handle. */
  'plugin:fs|read_text_file_lines': Command<{ path: string; options?: FsOptions }, number>;
  /** The next line (without its line end) and false, or null and true at the end (the handle is then freed). */
  'plugin:fs|read_text_file_lines_next': Command<{ rid: number }, [string, false] | [null, true]>;
  /** Opens an address in the user's default browser. */
  'plugin:opener|open_url': Command<{ url: string }, null>;
  /** Processor architecture, such as "x86_64". */
  'plugin:os|arch': Command<NoArgs, string>;
  /** Operating-system version, such as "10.0.22631". */
  'plugin:os|version': Command<NoArgs, string>;
  // --- end of subscription operations ---------------------------------------------------------

  // --- tray icon, menus, images ---------------------------------------------------------------
  // Menus and their items live in the host and are named by [rid, kind]; every item made (also
  // those described inline in `items`) gets a resource id of its own. A click on an item sends
  // the item's id to the `handler` channel of the item and of each menu above it, and the back
  // end's menu handler sees every click too ("show" and "quit" are acted on there).
  /** Answers [rid, id]; an item without an `id` gets one made up by the host. */
  'plugin:menu|new': Command<MenuNewArgs, [number, string]>;
  /** The application's default menu: a "Window" submenu with the window's predefined items. */
  'plugin:menu|create_default': Command<NoArgs, [number, string]>;
  'plugin:menu|append': Command<MenuRefArgs & { items: MenuEntry[] }, null>;
  'plugin:menu|prepend': Command<MenuRefArgs & { items: MenuEntry[] }, null>;
  /** `position` 0 to the number of items; past the end is an error. */
  'plugin:menu|insert': Command<MenuRefArgs & { items: MenuEntry[]; position: number }, null>;
  /** Fails when the item is not directly in this menu. */
  'plugin:menu|remove': Command<MenuRefArgs & { item: MenuRef }, null>;
  /** Answers the item taken out, or null when `position` is past the end. */
  'plugin:menu|remove_at': Command<MenuRefArgs & { position: number }, MenuRef | null>;
  'plugin:menu|items': Command<MenuRefArgs, MenuRef[]>;
  /** The first item of that id at any depth below the menu, or null. */
  'plugin:menu|get': Command<MenuRefArgs & { id: string }, MenuRef | null>;
  /** Shows the menu at `at` (logical pixels in `window`), or at the pointer. */
  'plugin:menu|popup': Command<MenuRefArgs & { window?: string; at?: { x: number; y: number } }, null>;
  'plugin:menu|text': Command<MenuRefArgs, string>;
  'plugin:menu|set_text': Command<MenuRefArgs & { text: string }, null>;
  'plugin:menu|is_enabled': Command<MenuRefArgs, boolean>;
  'plugin:menu|set_enabled': Command<MenuRefArgs & { enabled: boolean }, null>;
  /** Check items only. */
  'plugin:menu|is_checked': Command<MenuRefArgs, boolean>;
  'plugin:menu|set_checked': Command<MenuRefArgs & { checked: boolean }, null>;
  /** Such as "CmdOrCtrl+Shift+Q"; null removes it. Plain, check and icon items. */
  'plugin:menu|set_accelerator': Command<MenuRefArgs & { accelerator: string | null }, null>;
  /** Icon items only; null removes the icon. */
  'plugin:menu|set_icon': Command<MenuRefArgs & { icon: ImageArg | null }, null>;
  /** Always fail: menus of the macOS application and window menu bars do not exist here. */
  'plugin:menu|set_as_app_menu': Command<MenuRefArgs, never>;
  'plugin:menu|set_as_help_menu_for_nsapp': Command<MenuRefArgs, never>;
  'plugin:menu|set_as_windows_menu_for_nsapp': Command<MenuRefArgs, never>;
  'plugin:menu|set_as_window_menu': Command<MenuRefArgs & { window?: string }, never>;

  /** Answers [rid, id]. An id in use is an error. */
  'plugin:tray|new': Command<{ options: TrayIconOptions; handler?: number }, [number, string]>;
  /** The resource id of the tray icon of that id, or null. */
  'plugin:tray|get_by_id': Command<{ id: string }, number | null>;
  /** Answers whether there was such a tray icon. */
  'plugin:tray|remove_by_id': Command<{ id: string }, boolean>;
  'plugin:tray|set_icon': Command<{ rid: number; icon: ImageArg | null }, null>;
  /** The tray keeps the menu it shows, even when the page closes the menu's rid. */
  'plugin:tray|set_menu': Command<{ rid: number; menu: MenuRef | number | null }, null>;
  'plugin:tray|set_tooltip': Command<{ rid: number; tooltip: string | null }, null>;
  'plugin:tray|set_visible': Command<{ rid: number; visible: boolean }, null>;
  'plugin:tray|set_show_menu_on_left_click': Command<{ rid: number; onLeft: boolean }, null>;
  /** Accepted: the template flag is a macOS rendering hint; elsewhere the icon shows as given. */
  'plugin:tray|set_icon_as_template': Command<{ rid: number; asTemplate: boolean }, null>;
  'plugin:tray|set_icon_with_as_template': Command<{ rid: number; icon: ImageArg | null; asTemplate: boolean }, null>;
  /** Always fail: no tray title exists here, and tray icons are never written to disk. */
  'plugin:tray|set_title': Command<{ rid: number; title: string | null }, never>;
  'plugin:tray|set_temp_dir_path': Command<{ rid: number; path: string | null }, never>;

  /** Answers the image's resource id. */
  'plugin:image|new': Command<{ rgba: number[]; width: number; height: number }, number>;
  /** PNG or ICO file bytes (an ICO gives its largest image). */
  'plugin:image|from_bytes': Command<{ bytes: number[] }, number>;
  /** A PNG or ICO file that the page's file scope allows reading. */
  'plugin:image|from_path': Command<{ path: string }, number>;
  /** 4 bytes a pixel (red, green, blue, alpha), top row first. */
  'plugin:image|rgba': Command<{ rid: number }, number[]>;
  'plugin:image|size': Command<{ rid: number }, { width: number; height: number }>;
  // --- end of tray, menu and image operations -------------------------------------------------

  // --- settings: start at login ---------------------------------------------------------------
  /** Whether the program starts at login. */
  'plugin:autostart|is_enabled': Command<NoArgs, boolean>;
  /** Creates the login start entry (its arguments are the back end's). */
  'plugin:autostart|enable': Command<NoArgs, null>;
  'plugin:autostart|disable': Command<NoArgs, null>;
  // --- end of settings operations -------------------------------------------------------------
}

/** Kinds of the host's menus and menu items. */
export type MenuKind = 'Menu' | 'MenuItem' | 'Check' | 'Submenu' | 'Predefined' | 'Icon';
/** A menu or item the host holds: its resource id and its kind. */
export type MenuRef = [number, MenuKind];
/** The menu or item an operation acts on (`kind` is checked when given). */
export interface MenuRefArgs {
  rid: number;
  kind?: MenuKind;
}

/**
 * An image argument: an image's resource id (`plugin:image|*`, `plugin:app|default_window_icon`),
 * PNG or ICO file bytes, or raw RGBA pixels.
 */
export type ImageArg = number | number[] | { rgba: number[]; width: number; height: number };

/** An update the host's updater found. */
export interface UpdaterInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date: string;
  body: string;
  rawJson: unknown;
}

/** `handler` is a callback channel (`transformCallback`) that gets the item's id on each click. */
export interface MenuItemOptions {
  id?: string;
  text: string;
  enabled?: boolean;
  accelerator?: string;
  handler?: number;
}
export interface CheckMenuItemOptions extends MenuItemOptions {
  checked: boolean;
}
export interface IconMenuItemOptions extends MenuItemOptions {
  icon: ImageArg;
}
export interface SubmenuOptions {
  id?: string;
  text: string;
  enabled?: boolean;
  items?: MenuEntry[];
  /** Gets the ids of every item clicked below the submenu. */
  handler?: number;
}
/** The predefined items there are outside a menu bar; the window items act on the page's window. */
export type PredefinedMenuItem = 'Separator' | 'Minimize' | 'Maximize' | 'Fullscreen' | 'Hide' | 'CloseWindow';
export interface PredefinedMenuItemOptions {
  id?: string;
  item: PredefinedMenuItem;
  text?: string;
}
export interface MenuOptions {
  id?: string;
  items?: MenuEntry[];
  /** Gets the ids of every item clicked in the menu. */
  handler?: number;
}
/**
 * An item of `items`: one made before, or a description. A description's kind is `kind` when
 * given, else: `item` a predefined item, `items` a submenu, `checked` a check item, `icon` an
 * icon item, otherwise a plain item.
 */
export type MenuEntry =
  | MenuRef
  | ((MenuItemOptions | CheckMenuItemOptions | IconMenuItemOptions | SubmenuOptions | PredefinedMenuItemOptions) & {
      kind?: Exclude<MenuKind, 'Menu'>;
    });
export type MenuNewArgs =
  | { kind: 'Menu'; options?: MenuOptions; handler?: number }
  | { kind: 'MenuItem'; options: MenuItemOptions; handler?: number }
  | { kind: 'Check'; options: CheckMenuItemOptions; handler?: number }
  | { kind: 'Icon'; options: IconMenuItemOptions; handler?: number }
  | { kind: 'Submenu'; options: SubmenuOptions; handler?: number }
  | { kind: 'Predefined'; options: PredefinedMenuItemOptions };

export interface TrayIconOptions {
  id?: string;
  icon?: ImageArg;
  menu?: MenuRef | number;
  tooltip?: string;
  /** Whether a left click opens the menu as well as a right click; true when left out. */
  showMenuOnLeftClick?: boolean;
  /** Accepted and without effect outside macOS. */
  iconAsTemplate?: boolean;
}

/**
 * What a tray icon's `handler` channel gets. Qt reports clicks and double clicks only: there are
 * no Enter or Move events, and "Leave" is sent when the icon's menu closes. Positions are in
 * screen pixels.
 */
export interface TrayIconEvent {
  type: 'Click' | 'DoubleClick' | 'Leave';
  id: string;
  position: { x: number; y: number };
  rect: { position: { x: number; y: number }; size: { width: number; height: number } };
  /** Clicks and double clicks only. */
  button?: 'Left' | 'Right' | 'Middle';
  /** Clicks only. */
  buttonState?: 'Up';
}

/** Operating-system families as `plugin:os|os_type` names them. */
export type OsType = 'windows' | 'linux' | 'macos' | 'ios' | 'android';

export interface FsOptions {
  baseDir?: BaseDirectory;
  /** Reads only: a file larger than this many bytes is refused without being read. */
  maxBytes?: number;
}

export interface FsWriteOptions extends FsOptions {
  /** Append in place instead of replacing the file. */
  append?: boolean;
  /** false: write only a file that exists already. */
  create?: boolean;
}

export interface FsDirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface HttpClientConfig {
  method: 'GET' | 'POST' | 'PUT' | 'DELETE' | 'HEAD';
  url: string;
  /** Request headers as [name, value] pairs. */
  headers: [string, string][];
  /** Request body as text, or null. */
  data: string | null;
  /**
   * Proxy for the request; `noProxy` lists the hosts (comma separated) that bypass it. `http` and
   * `https` apply to that scheme only and take precedence over `all`.
   */
  proxy?: { all?: HttpProxy; http?: HttpProxy; https?: HttpProxy };
  /** Time allowed for connecting, in milliseconds. */
  connectTimeout?: number;
  /** Time allowed for the whole request, body included, in milliseconds (default 30 s, at most a day). */
  timeout?: number;
  /** Redirects followed at most (default 10); 0 answers a redirect as the response. */
  maxRedirections?: number;
}

export interface HttpProxy {
  url: string;
  noProxy?: string;
}

export interface HttpResponseHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  /** Resource id of the response body. */
  rid: number;
}

/** The next bytes of a response body (base64), and whether the body ends with them. */
export interface HttpBodyChunk {
  data: string;
  done: boolean;
}

export type DialogKind = 'info' | 'warning' | 'error';
export type DialogButtons = 'Ok' | 'OkCancel' | 'YesNo' | 'YesNoCancel';
/** The button that closed a message dialog (Escape and the close button give Cancel, No or Ok). */
export type DialogAnswer = 'Ok' | 'Cancel' | 'Yes' | 'No';
/** The target a listener names; the host delivers the events that reach the calling window. */
export type ListenTarget = { kind: 'Any' } | { kind: 'AnyLabel' | 'Window' | 'Webview' | 'WebviewWindow'; label: string };

/** A value bound to a statement parameter. */
export type SqlValue = string | number | boolean | null | StagedText;
export type SqlRow = Record<string, SqlValue>;
export interface SqlExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

/** Payload of a file drop onto a window: the dropped paths, first to last. */
export interface DragDropPayload {
  paths: string[];
  position: { x: number; y: number };
}

export type CommandTable = OwnCommands & PluginOperations;
export type CommandName = keyof CommandTable;
export type ArgsOf<K extends CommandName> = CommandTable[K]['args'];
export type AnswerOf<K extends CommandName> = CommandTable[K]['answer'];

/** Names of the own commands, for checks and for the host simulator's table. */
export const OWN_COMMAND_NAMES = [
  'create_window',
  'open_devtools',
  'get_app_paths',
  'get_tray_icon',
  'open_directory',
  'get_app_version',
  'version',
  'set_native_window_theme',
  'read_logs',
  'get_pending_deep_link',
  'start',
  'stop',
  'is_running',
  'reload_config',
  'prestart_check',
  'kill_orphans',
  'get_engine_state',
  'clear_engine_error',
  'engine_ensure_installed',
  'engine_probe',
  'read_effective_config',
  'get_optimal_local_dns_server',
  'fetch_config_with_optimal_dns',
  'fetch_config_staged',
  'verify_deep_link_url',
  'check_captive_portal_status',
  'get_captive_redirect_url',
  'open_browser',
  'ping_google',
  'read_node_group',
  'get_lan_ip',
] as const satisfies readonly (keyof OwnCommands)[];

/**
 * Events, by name, with their payloads. The four back-end events reach every window; the
 * theme event is emitted by pages to every window.
 */
export interface EventTable {
  'engine-state': EngineState;
  /** null after a stop or the quit routine; the exit record after the engine process ended. */
  'status-changed': ProcessExitPayload | null;
  /** [code, message]: code 0 information, 1 error, 2 warning. */
  'backend-log': [number, string];
  deep_link_pending: null;
  'tavrix:theme-change': ThemePreference;
  /** Files dropped onto this window (sent to that window only). */
  'tavrix://drag-drop': DragDropPayload;
  /** This window has become the active one (sent to that window only). */
  'tavrix://focus': null;
  /** Emitted by the main window's page once its first screen has been painted: the host's own start work that the first screen does not need waits for it. */
  'tavrix://first-paint': null;
}

export type EventName = keyof EventTable;
