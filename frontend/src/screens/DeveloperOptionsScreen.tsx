import {
  Bug,
  Contrast,
  FileInput,
  FlaskConical,
  Fingerprint,
  Layers,
  Moon,
  Server,
  ShieldCheck,
  Stethoscope,
  Sun,
  Tags,
  Terminal,
  Wifi,
} from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText, invoke, windowLabel, type ThemePreference } from '../bridge';
import { engine_client } from '../engine/engine-client';
import { toast } from '../frame/toast';
import { useThemeControl } from '../frame/use-theme-control';
import { translate } from '../utils/i18n';
import {
  read_developer_toggle,
  read_enable_bypass_router,
  read_stage_version,
  read_show_node_protocol,
  read_support_local_file,
  read_tun_stack,
  read_use_dhcp,
  read_user_agent,
  resolve_direct_dns,
  SETTING_KEYS,
  write_direct_dns,
  write_setting,
  write_show_node_protocol,
  write_use_dhcp,
  write_user_agent,
  type StageVersion,
  type TunStack,
} from '../utils/settings-store';
import { ScreenPage } from './ScreenPage';
import { ChoiceList, IconTile, SettingsCard, SettingsRow, SettingsSheet, TextField, ToggleRow } from './settings/pieces';
import {
  allow_dev_flag,
  DIRECT_DNS_PLACEHOLDER,
  direct_dns_problem,
  offered_stages,
  TUN_STACKS,
  USER_AGENT_OPTIONS,
  user_agent_choice,
  user_agent_problem,
  user_agent_value,
  type UserAgentKey,
} from './settings/settings-logic';
import { useUpdateLink } from './settings/update-link';

/** How often the DHCP row re-reads the store and the stage row the page's `allowDev` item. */
export const DEVELOPER_POLL_MS = 500;

/** Calls `fn` now and then every `ms` while the component is shown. */
function usePoll(fn: () => void, ms: number): void {
  const latest = useRef(fn);
  useEffect(() => {
    latest.current = fn;
  });
  useEffect(() => {
    latest.current();
    const timer = setInterval(() => latest.current(), ms);
    return () => clearInterval(timer);
  }, [ms]);
}

const tile = (background: string, icon: ReactNode) => (
  <IconTile color="#fff" background={background}>
    {icon}
  </IconTile>
);

interface StoredSwitchProps {
  id: string;
  icon: ReactNode;
  title: string;
  subTitle: string;
  read: () => Promise<boolean>;
  write: (on: boolean) => Promise<void>;
  loadWarning: string;
  saveError: string;
}

/**
 * A stored value read when the row is built (and again should the reader change); until then, and
 * when the read fails (with `warning` logged), `fallback`.
 */
function useStoredValue<T>(read: () => Promise<T | undefined>, fallback: T, warning: string): [T, (v: T) => void] {
  const [value, setValue] = useState<T>(fallback);
  useEffect(() => {
    let live = true;
    read().then(
      (v) => {
        if (live) setValue(v ?? fallback);
      },
      () => console.warn(warning),
    );
    return () => {
      live = false;
    };
  }, [read, fallback, warning]);
  return [value, setValue];
}

/** A switch over one stored flag; a failed write flips it back and is logged. */
function StoredSwitch(props: StoredSwitchProps) {
  const [on, setOn] = useStoredValue(props.read, false, props.loadWarning);
  const toggle = async () => {
    const next = !on;
    setOn(next);
    try {
      await props.write(next);
    } catch (err) {
      setOn(!next);
      console.error(props.saveError, err);
    }
  };
  return <ToggleRow id={props.id} icon={props.icon} title={props.title} subTitle={props.subTitle} isEnabled={on} onToggle={() => void toggle()} />;
}

const writeDeveloperToggle = (on: boolean) => write_setting(SETTING_KEYS.developer_toggle_key, on);
const writeSupportLocalFile = (on: boolean) => write_setting(SETTING_KEYS.support_local_file_key, on);

/** DHCP for the direct DNS; an empty placeholder while the bypass-router mode is on. */
function DhcpRow(props: { dhcp: boolean; bypass: boolean; onToggle: () => void }) {
  if (props.bypass) return <div data-settings-row="dhcp-placeholder" />;
  return (
    <ToggleRow
      id="dhcp"
      icon={tile('#34c759', <Wifi size={17} />)}
      title={translate('use_dhcp')}
      subTitle={translate('use_dhcp_desc')}
      isEnabled={props.dhcp}
      onToggle={props.onToggle}
    />
  );
}

const THEME_ICONS: Record<ThemePreference, ReactNode> = {
  system: <Contrast size={17} />,
  light: <Sun size={17} />,
  dark: <Moon size={17} />,
};
const THEMES: ThemePreference[] = ['system', 'light', 'dark'];

function AppearanceRow() {
  const theme = useThemeControl();
  const [open, setOpen] = useState(false);
  return (
    <>
      <SettingsRow
        id="appearance"
        icon={tile('#5856d6', THEME_ICONS[theme.pref])}
        title={translate('appearance')}
        subTitle={translate('appearance_desc')}
        badge={translate(`theme_${theme.pref}`)}
        onPress={() => setOpen(true)}
      />
      <SettingsSheet id="appearance" isOpen={open} onClose={() => setOpen(false)} title={translate('appearance')}>
        <ChoiceList
          label={translate('appearance')}
          value={theme.pref}
          onChange={(pref) => {
            void theme.setPref(pref).catch((err: unknown) => console.warn('[theme] saving failed:', err));
            setOpen(false);
          }}
          options={THEMES.map((t) => ({ key: t, label: translate(`theme_${t}`) }))}
        />
      </SettingsSheet>
    </>
  );
}

/**
 * A row that shows a stored choice as its badge and opens a sheet to pick another. The sheet
 * starts on the shown choice; `save` stores the pick and answers false to keep the sheet open.
 */
function ChoiceRow<T extends string>(props: {
  id: string;
  icon: ReactNode;
  title: string;
  subTitle: string;
  sheetTitle: string;
  value: T;
  badge: ReactNode;
  options: { key: T; label: string }[];
  save: (choice: T) => Promise<boolean>;
  children?: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const [choice, setChoice] = useState<T>(props.value);
  const confirm = async () => {
    if (await props.save(choice)) setOpen(false);
  };
  return (
    <>
      <SettingsRow
        id={props.id}
        icon={props.icon}
        title={props.title}
        subTitle={props.subTitle}
        badge={props.badge}
        onPress={() => {
          setChoice(props.value);
          setOpen(true);
        }}
      />
      <SettingsSheet
        id={props.id}
        isOpen={open}
        onClose={() => setOpen(false)}
        title={props.sheetTitle}
        confirmLabel={translate('confirm')}
        onConfirm={() => void confirm()}
      >
        <ChoiceList label={props.sheetTitle} value={choice} onChange={setChoice} options={props.options} />
        {props.children}
      </SettingsSheet>
    </>
  );
}

function StageRow() {
  const update = useUpdateLink();
  const [stage, setStage] = useStoredValue<StageVersion>(read_stage_version, 'stable', 'Error loading developer toggle state, defaulting to false.');
  const [allowDev, setAllowDev] = useState(allow_dev_flag);
  usePoll(() => setAllowDev(allow_dev_flag()), DEVELOPER_POLL_MS);

  const save = async (choice: StageVersion) => {
    const before = stage;
    try {
      await write_setting(SETTING_KEYS.stage_version_key, choice);
    } catch (err) {
      console.error('Failed to save stage version:', err);
      return false;
    }
    setStage(choice);
    if (choice !== before) update.triggerImmediateCheck();
    return true;
  };

  return (
    <ChoiceRow
      id="stage"
      icon={tile('#ff9500', <FlaskConical size={17} />)}
      title={translate('update_stage')}
      subTitle={translate('update_stage_desc')}
      sheetTitle={translate('update_stage')}
      value={stage}
      badge={<span data-stage-badge={stage}>{translate(`${stage}_version`)}</span>}
      options={offered_stages(allowDev).map((s) => ({ key: s, label: translate(`${s}_version`) }))}
      save={save}
    >
      {!allowDev && (
        <div className="tavrix-sheet-hint tavrix-sheet-hint-centred" data-allow-dev-hint>
          Set <span className="tavrix-mono-inline">allowDev=true</span> in localStorage to enable developer version.
        </div>
      )}
    </ChoiceRow>
  );
}

function TunStackRow() {
  const [stack, setStack] = useStoredValue<TunStack>(read_tun_stack, 'system', 'Error loading tun stack state, using system default.');
  const save = async (choice: TunStack) => {
    try {
      await write_setting(SETTING_KEYS.tun_stack_key, choice);
    } catch (err) {
      console.error('Failed to save tun stack:', err);
      return false;
    }
    setStack(choice);
    return true;
  };
  return (
    <ChoiceRow
      id="tun-stack"
      icon={tile('#007aff', <Layers size={17} />)}
      title={translate('tun_stack')}
      subTitle={translate('tun_stack_desc')}
      sheetTitle={translate('select_tun_stack')}
      value={stack}
      badge={<span data-tun-stack-badge={stack}>{translate(`${stack}_stack`)}</span>}
      options={TUN_STACKS.map((s) => ({ key: s, label: translate(`${s}_stack`) }))}
      save={save}
    />
  );
}

function DirectDnsRow() {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [problem, setProblem] = useState<string | undefined>();
  const [saving, setSaving] = useState(false);

  const openSheet = () => {
    setText('');
    setProblem(undefined);
    setOpen(true);
    resolve_direct_dns().then(
      // The server can take a moment to find: what the user typed meanwhile stays.
      (dns) => setText((typed) => (typed === '' ? dns : typed)),
      (err: unknown) => console.error('Failed to load direct DNS:', err),
    );
  };

  const save = async () => {
    if (saving) return;
    const why = direct_dns_problem(text);
    if (why === 'dns_cannot_empty') {
      toast.error(translate('dns_cannot_empty'));
      return;
    }
    if (why !== undefined) {
      setProblem(translate(why));
      return;
    }
    setSaving(true);
    try {
      await write_direct_dns(text.trim());
      toast.success(translate('dns_saved'));
      setOpen(false);
    } catch (err) {
      console.error('Failed to save direct DNS:', err);
      toast.error(translate('dns_save_failed'));
    }
    setSaving(false);
  };

  return (
    <>
      <SettingsRow
        id="direct-dns"
        icon={tile('#30b0c7', <Server size={17} />)}
        title={translate('direct_dns_settings')}
        subTitle={translate('open_direct_dns')}
        onPress={openSheet}
      />
      <SettingsSheet
        id="direct-dns"
        isOpen={open}
        onClose={() => setOpen(false)}
        title={translate('direct_dns_settings')}
        confirmLabel={translate('save')}
        onConfirm={() => void save()}
        confirmDisabled={text.trim() === ''}
        confirmLoading={saving}
      >
        <TextField
          id="direct-dns"
          monospace
          autoFocus
          placeholder={DIRECT_DNS_PLACEHOLDER}
          value={text}
          onChange={(t) => {
            setText(t);
            setProblem(undefined);
          }}
          error={problem}
          onSubmit={() => void save()}
        />
        <div className="tavrix-sheet-hint">{translate('dns_hint')}</div>
      </SettingsSheet>
    </>
  );
}

function UserAgentRow() {
  const [open, setOpen] = useState(false);
  const [choice, setChoice] = useState<UserAgentKey>('default');
  const [custom, setCustom] = useState('');
  const [problem, setProblem] = useState<string | undefined>();
  const [saving, setSaving] = useState(false);

  const openSheet = () => {
    setProblem(undefined);
    // The sheet opens on the stored choice, so that nothing chosen meanwhile is overwritten.
    read_user_agent()
      .then(
        (stored) => {
          const c = user_agent_choice(stored);
          setChoice(c.key);
          setCustom(c.custom);
        },
        (err: unknown) => console.error('Failed to load the User-Agent:', err),
      )
      .finally(() => setOpen(true));
  };

  const save = async () => {
    if (saving) return;
    if (choice === 'custom') {
      const why = user_agent_problem(custom);
      if (why === 'ua_cannot_empty') {
        toast.error(translate('ua_cannot_empty'));
        return;
      }
      if (why !== undefined) {
        setProblem(translate(why));
        return;
      }
    }
    setSaving(true);
    try {
      await write_user_agent(user_agent_value(choice, custom));
      toast.success(translate('ua_saved'));
      setOpen(false);
    } catch (err) {
      console.error('Failed to save the User-Agent:', err);
      toast.error(translate('ua_save_failed'));
    }
    setSaving(false);
  };

  return (
    <>
      <SettingsRow
        id="user-agent"
        icon={tile('#8e8e93', <Fingerprint size={17} />)}
        title={translate('user_agent_settings')}
        subTitle={translate('open_user_agent')}
        onPress={openSheet}
      />
      <SettingsSheet
        id="user-agent"
        isOpen={open}
        onClose={() => setOpen(false)}
        title={translate('user_agent_settings')}
        confirmLabel={translate('save')}
        onConfirm={() => void save()}
        confirmLoading={saving}
      >
        <ChoiceList
          label={translate('user_agent_settings')}
          value={choice}
          onChange={(k) => {
            setChoice(k);
            setProblem(undefined);
          }}
          options={USER_AGENT_OPTIONS.map((o) => ({
            key: o.key,
            label: translate(o.label),
            sublabel: o.key === 'default' || o.key === 'custom' ? undefined : o.value,
          }))}
        />
        {choice === 'custom' && (
          <div style={{ marginTop: 10 }}>
            <TextField
              id="custom-ua"
              monospace
              placeholder={translate('custom_ua_placeholder')}
              value={custom}
              onChange={(t) => {
                setCustom(t);
                setProblem(undefined);
              }}
              error={problem}
              onSubmit={() => void save()}
            />
          </div>
        )}
        <div className="tavrix-sheet-hint">{translate('ua_hint')}</div>
      </SettingsSheet>
    </>
  );
}

/** A row that runs one back-end call and cannot be tapped again until it has answered. */
function CallRow(props: { id: string; icon: ReactNode; title: string; subTitle: string; run: () => Promise<void> }) {
  const [running, setRunning] = useState(false);
  const busy = useRef(false);
  const press = async () => {
    if (busy.current) return;
    busy.current = true;
    setRunning(true);
    try {
      await props.run();
    } finally {
      busy.current = false;
      setRunning(false);
    }
  };
  return <SettingsRow id={props.id} icon={props.icon} title={props.title} subTitle={props.subTitle} disabled={running} onPress={() => void press()} />;
}

async function install_companion(): Promise<void> {
  try {
    await invoke('engine_ensure_installed');
    toast.success(translate('helper_installed'));
  } catch (err) {
    toast.error(`${translate('helper_install_failed')}: ${errorText(err)}`);
  }
}

async function probe_companion(): Promise<void> {
  try {
    const answer = await invoke('engine_probe');
    toast.success(`${translate('helper_probe_reply')}: ${answer}`);
  } catch (err) {
    toast.error(`${translate('helper_probe_failed')}: ${errorText(err)}`);
  }
}

function current_window(): string {
  try {
    return windowLabel();
  } catch {
    return 'main';
  }
}

async function open_log_window(): Promise<void> {
  try {
    await invoke('create_window', { app: current_window(), title: 'Log', label: 'sing-box-log', windowTag: 'sing-box-log' });
  } catch (err) {
    console.error('Failed to open the log window:', err);
  }
}

export default function DeveloperOptionsScreen() {
  const [dhcp, setDhcp] = useState(false);
  const [bypass, setBypass] = useState(false);
  const [isMac, setIsMac] = useState(false);
  // True while a DHCP tap is writing: the poll must not draw the old value over the new one.
  const dhcpBusy = useRef(false);

  usePoll(() => {
    Promise.all([read_use_dhcp(), read_enable_bypass_router()]).then(
      ([d, b]) => {
        if (!dhcpBusy.current) setDhcp(d);
        setBypass(b);
      },
      () => console.warn('Error loading DHCP state, defaulting to false.'),
    );
  }, DEVELOPER_POLL_MS);

  // A tap shows the new value, stores it, then rebuilds and reloads a running engine.
  const toggleDhcp = async () => {
    const next = !dhcp;
    dhcpBusy.current = true;
    setDhcp(next);
    try {
      await write_use_dhcp(next);
    } catch (err) {
      setDhcp(!next);
      console.error('Failed to toggle DHCP:', err);
      return;
    } finally {
      dhcpBusy.current = false;
    }
    try {
      if (await engine_client.is_running()) {
        await engine_client.syncConfig();
        await engine_client.reload(1000);
      }
    } catch (err) {
      console.error('Failed to toggle DHCP:', err);
    }
  };

  useEffect(() => {
    let live = true;
    invoke('plugin:os|os_type').then(
      (os) => {
        if (live) setIsMac(os === 'macos');
      },
      (err: unknown) => console.error('Failed to read the OS type:', err),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <ScreenPage title="developer_options">
      <SettingsCard id="developer-switches">
        <StoredSwitch
          id="developer-toggle"
          icon={tile('#ff3b30', <Bug size={17} />)}
          title={translate('developer_toggle')}
          subTitle={translate('developer_toggle_desc')}
          read={read_developer_toggle}
          write={writeDeveloperToggle}
          loadWarning="Error loading developer toggle state, defaulting to false."
          saveError="Error saving developer toggle state:"
        />
        <DhcpRow dhcp={dhcp} bypass={bypass} onToggle={() => void toggleDhcp()} />
        <StoredSwitch
          id="local-config"
          icon={tile('#007aff', <FileInput size={17} />)}
          title={translate('drag_config')}
          subTitle={translate('drag_config_desc')}
          read={read_support_local_file}
          write={writeSupportLocalFile}
          loadWarning="Error loading developer toggle state, defaulting to false."
          saveError="Error saving developer toggle state:"
        />
        <StoredSwitch
          id="node-protocol"
          icon={tile('#af52de', <Tags size={17} />)}
          title={translate('show_node_protocol')}
          subTitle={translate('show_node_protocol_desc')}
          read={read_show_node_protocol}
          write={write_show_node_protocol}
          loadWarning="Error loading node protocol state, defaulting to false."
          saveError="Error saving node protocol state:"
        />
        <AppearanceRow />
      </SettingsCard>
      <SettingsCard id="developer-tools">
        <StageRow />
        {!isMac && <TunStackRow />}
        {!dhcp && <DirectDnsRow />}
        <UserAgentRow />
        <CallRow
          id="helper-install"
          icon={tile('#34c759', <ShieldCheck size={17} />)}
          title={translate('helper_install_title')}
          subTitle={translate('helper_install_subtitle')}
          run={install_companion}
        />
        <CallRow
          id="helper-probe"
          icon={tile('#30b0c7', <Stethoscope size={17} />)}
          title={translate('helper_probe_title')}
          subTitle={translate('helper_probe_subtitle')}
          run={probe_companion}
        />
        <SettingsRow
          id="log-window"
          icon={tile('#1c1c1e', <Terminal size={17} />)}
          title={translate('open_advanced_settings')}
          subTitle={translate('open_log_desc')}
          onPress={() => void open_log_window()}
        />
      </SettingsCard>
    </ScreenPage>
  );
}
