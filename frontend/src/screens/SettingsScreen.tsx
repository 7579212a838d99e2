import { Info, Languages, Network, Power, Route } from 'lucide-react';
import { useEffect, useState } from 'react';
import { emit, invoke } from '../bridge';
import { useAppContext } from '../frame/app-context';
import { toast } from '../frame/toast';
import { current_language, reload_language, stored_language, translate, write_language, type Language } from '../utils/i18n';
import {
  DEFAULT_PROXY_PORT,
  proxy_port_setting,
  read_allow_lan,
  read_auto_connect,
  write_allow_lan,
  write_auto_connect,
} from '../utils/settings-store';
import { engine_client } from '../engine/engine-client';
import { ScreenPage } from './ScreenPage';
import { AboutSheet } from './settings/AboutSheet';
import { LEGAL_NOTICE } from './settings/about-info';
import { IconTile, SettingsCard, SettingsRow, SettingsSheet, ToggleRow } from './settings/pieces';
import { ProxyRow } from './settings/ProxyRow';
import { lan_address_unusable, PROXY_PORT_CHANGED_EVENT } from './settings/settings-logic';
import { UpdateRow } from './settings/UpdateRow';

/** Start at login and connect on launch: a row with its badge and a sheet of two switches. */
function AutostartRow() {
  const [autostart, setAutostart] = useState(false);
  const [autoConnect, setAutoConnect] = useState(false);
  const [open, setOpen] = useState(false);

  const load = () =>
    Promise.all([
      invoke('plugin:autostart|is_enabled').then(setAutostart, (err: unknown) => {
        console.error('检查自动启动状态失败:', err);
        toast.error(translate('auto_start_failed'));
        setAutostart(false);
      }),
      read_auto_connect().then(setAutoConnect, (err: unknown) => console.error('Failed to load auto connect state:', err)),
    ]);

  useEffect(() => {
    void load();
  }, []);

  const toggleAutostart = async () => {
    const next = !autostart;
    setAutostart(next);
    try {
      await invoke(next ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
    } catch (err) {
      setAutostart(!next);
      console.error('切换自动启动设置失败:', err);
      toast.error(translate('auto_start_failed_1'));
    }
  };

  const toggleAutoConnect = async () => {
    const next = !autoConnect;
    setAutoConnect(next);
    try {
      await write_auto_connect(next);
    } catch (err) {
      setAutoConnect(!next);
      console.error('Failed to save auto connect state:', err);
      toast.error(translate('auto_connect_failed'));
    }
  };

  return (
    <>
      <SettingsRow
        id="autostart"
        icon={<IconTile color="#fff" background="#34c759"><Power size={17} /></IconTile>}
        title={translate('auto_start')}
        subTitle={translate('auto_start_desc')}
        badge={<span data-autostart-badge={autostart}>{translate(autostart ? 'on' : 'off')}</span>}
        onPress={() => {
          setOpen(true);
          void load();
        }}
      />
      <SettingsSheet id="autostart" isOpen={open} onClose={() => setOpen(false)} title={translate('auto_start')}>
        <div className="tavrix-grouped-card">
          <ToggleRow
            id="autostart-switch"
            icon={<IconTile color="#fff" background="#34c759"><Power size={17} /></IconTile>}
            title={translate('auto_start')}
            subTitle={translate('auto_start_desc')}
            isEnabled={autostart}
            onToggle={() => void toggleAutostart()}
          />
          <ToggleRow
            id="auto-connect"
            icon={<IconTile color="#fff" background="#007aff"><Power size={17} /></IconTile>}
            title={translate('auto_connect')}
            subTitle={translate('auto_connect_desc')}
            isEnabled={autoConnect}
            onToggle={() => void toggleAutoConnect()}
          />
        </div>
      </SettingsSheet>
    </>
  );
}

/** Sharing the local proxy with the network: refused without a usable LAN address. */
function LanRow() {
  const [address, setAddress] = useState('');
  const [port, setPort] = useState(DEFAULT_PROXY_PORT);
  const [allowLan, setAllowLan] = useState(false);

  useEffect(() => {
    let live = true;
    invoke('get_lan_ip').then(
      (ip) => {
        if (live) setAddress(ip);
      },
      (err: unknown) => {
        console.error('Failed to get LAN IP:', err);
        if (live) setAddress('127.0.0.1');
      },
    );
    read_allow_lan().then(
      (on) => {
        if (live) setAllowLan(on);
      },
      (err: unknown) => console.error('Failed to load LAN state:', err),
    );
    proxy_port_setting().then(
      (p) => {
        if (live) setPort(p);
      },
      () => {
        if (live) setPort(DEFAULT_PROXY_PORT);
      },
    );
    const onPort = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail;
      if (typeof detail === 'number' && Number.isInteger(detail)) setPort(detail);
    };
    window.addEventListener(PROXY_PORT_CHANGED_EVENT, onPort);
    return () => {
      live = false;
      window.removeEventListener(PROXY_PORT_CHANGED_EVENT, onPort);
    };
  }, []);

  const toggle = async () => {
    if (lan_address_unusable(address)) {
      try {
        await invoke('plugin:dialog|message', { message: translate('cannot_open_lan_connection'), title: translate('error'), kind: 'error' });
      } catch (err) {
        console.error('[settings] dialog failed:', err);
      }
      return;
    }
    const next = !allowLan;
    setAllowLan(next);
    try {
      await write_allow_lan(next);
    } catch (err) {
      setAllowLan(!next);
      console.error('Failed to save LAN state:', err);
      return;
    }
    try {
      await engine_client.syncConfig();
      await engine_client.reload(1000);
    } catch (err) {
      console.error('Failed to apply LAN state:', err);
    }
  };

  return (
    <ToggleRow
      id="lan"
      icon={<IconTile color="#fff" background="#007aff"><Network size={17} /></IconTile>}
      title={translate('allow_lan_connection')}
      subTitle={`${address}:${port}`}
      isEnabled={allowLan}
      onToggle={() => void toggle()}
    />
  );
}

/** English or Chinese; the switch is on for Chinese. */
function LanguageRow() {
  const { handleLanguageChange } = useAppContext();
  const [language, setLanguage] = useState<Language>(current_language());

  useEffect(() => {
    let live = true;
    stored_language().then(
      (l) => {
        if (live) setLanguage(l);
      },
      (err: unknown) => console.error('Failed to load language:', err),
    );
    return () => {
      live = false;
    };
  }, []);

  const toggle = async () => {
    const next: Language = language === 'zh' ? 'en' : 'zh';
    setLanguage(next);
    try {
      await write_language(next);
    } catch (err) {
      setLanguage(language);
      console.error('Failed to save language:', err);
      return;
    }
    try {
      const now = await reload_language();
      await emit('status-changed', null);
      handleLanguageChange(now);
    } catch (err) {
      console.error('Failed to switch language:', err);
    }
  };

  return (
    <ToggleRow
      id="language"
      icon={<IconTile color="#fff" background="#ff9500"><Languages size={17} /></IconTile>}
      title={translate('language')}
      subTitle={translate('language_description')}
      isEnabled={language === 'zh'}
      onToggle={() => void toggle()}
    />
  );
}

function Footer() {
  const [version, setVersion] = useState('');
  useEffect(() => {
    let live = true;
    invoke('get_app_version').then(
      (v) => {
        if (live) setVersion(v);
      },
      (err: unknown) => console.error('Error fetching version:', err),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="tavrix-settings-footer" data-settings-footer>
      <div data-footer-version>
        {translate('version')} {version}
      </div>
      <div>{LEGAL_NOTICE}</div>
    </div>
  );
}

export default function SettingsScreen() {
  const { setActiveScreen } = useAppContext();
  const [aboutOpen, setAboutOpen] = useState(false);
  return (
    <ScreenPage title="settings">
      <SettingsCard id="connection">
        <AutostartRow />
        <LanRow />
        <ProxyRow />
        <LanguageRow />
      </SettingsCard>
      <SettingsCard id="more">
        <SettingsRow
          id="rules"
          icon={<IconTile color="#fff" background="#af52de"><Route size={17} /></IconTile>}
          title={translate('router_settings')}
          onPress={() => setActiveScreen('router_settings')}
        />
        <UpdateRow />
        <SettingsRow
          id="about"
          icon={<IconTile color="#fff" background="#8e8e93"><Info size={17} /></IconTile>}
          title={translate('about')}
          onPress={() => setAboutOpen(true)}
        />
      </SettingsCard>
      <Footer />
      <AboutSheet
        isOpen={aboutOpen}
        onClose={() => setAboutOpen(false)}
        onDeveloperOptions={() => {
          setActiveScreen('developer_options');
          setAboutOpen(false);
        }}
      />
    </ScreenPage>
  );
}
