import { Cpu, Router } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { engine_client } from '../../engine/engine-client';
import { useEngineState } from '../../engine/engine-state';
import { toast } from '../../frame/toast';
import { translate } from '../../utils/i18n';
import {
  DEFAULT_PROXY_PORT,
  proxy_port_setting,
  read_enable_bypass_router,
  read_proxy_mode,
  write_proxy_mode,
  write_proxy_port,
  type UiProxyMode,
} from '../../utils/settings-store';
import { ChoiceList, IconTile, SettingsRow, SettingsSheet, TextField } from './pieces';
import {
  parse_port_text,
  port_digits,
  port_field_error,
  PROXY_MODE_TEXTS,
  PROXY_MODES,
  PROXY_PORT_CHANGED_EVENT,
  proxy_save_work,
} from './settings-logic';

interface Saved {
  mode: UiProxyMode;
  port: number;
  bypass: boolean;
}

async function read_saved(): Promise<Saved> {
  const [mode, port, bypass] = await Promise.all([read_proxy_mode(), proxy_port_setting(), read_enable_bypass_router()]);
  return { mode, port, bypass };
}

/** The proxy row and its sheet: mode and port, saved in a fixed order around a running engine. */
export function ProxyRow() {
  const engineState = useEngineState();
  // The engine state at the moment of a save, not of the last drawing.
  const engineRef = useRef(engineState);
  useEffect(() => {
    engineRef.current = engineState;
  }, [engineState]);

  const [saved, setSaved] = useState<Saved>({ mode: 'system', port: DEFAULT_PROXY_PORT, bypass: false });
  const [open, setOpen] = useState(false);
  const [pendingMode, setPendingMode] = useState<UiProxyMode>('system');
  const [portText, setPortText] = useState(String(DEFAULT_PROXY_PORT));
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    read_saved().then(
      (s) => {
        if (live) setSaved(s);
      },
      (err: unknown) => console.error('Failed to load proxy settings:', err),
    );
    return () => {
      live = false;
    };
  }, []);

  const openSheet = () => {
    setPendingMode(saved.mode);
    setPortText(String(saved.port));
    setOpen(true);
    read_saved().then(
      (s) => {
        setSaved(s);
        setPendingMode(s.mode);
        setPortText(String(s.port));
      },
      (err: unknown) => console.error('Failed to load proxy settings:', err),
    );
  };

  const save = async () => {
    if (saving) return;
    const port = parse_port_text(portText);
    if (port === undefined) {
      toast.error(translate('proxy_port_invalid'));
      return;
    }
    const change = { mode: pendingMode, port, modeChanged: pendingMode !== saved.mode, portChanged: port !== saved.port };
    if (!change.modeChanged && !change.portChanged) {
      setOpen(false);
      return;
    }
    const running = engineRef.current.kind === 'running';
    setSaving(true);
    const work = proxy_save_work(change, running, {
      stop: () => engine_client.stop(),
      write_mode: async (mode) => {
        await write_proxy_mode(mode);
        setSaved((s) => ({ ...s, mode }));
      },
      write_port: async (p) => {
        await write_proxy_port(p);
        setSaved((s) => ({ ...s, port: p }));
      },
      port_changed: (p) => window.dispatchEvent(new CustomEvent(PROXY_PORT_CHANGED_EVENT, { detail: p })),
    });
    if (running) {
      setOpen(false);
      const id = toast.loading(translate('please_wait_releasing_resources'));
      try {
        await work;
        toast.success(translate('proxy_mode_saved_stop_vpn'), { replace: id });
      } catch {
        toast.error(translate('proxy_mode_save_failed'), { replace: id });
      }
    } else {
      try {
        await work;
        toast.success(translate('proxy_mode_saved'));
        setOpen(false);
      } catch (err) {
        console.error('Failed to save proxy settings:', err);
        toast.error(translate('proxy_mode_save_failed'));
      }
    }
    setSaving(false);
  };

  const fieldError = port_field_error(portText);
  return (
    <>
      <SettingsRow
        id="proxy"
        icon={<IconTile color="#fff" background="#5856d6">{saved.bypass ? <Router size={17} /> : <Cpu size={17} />}</IconTile>}
        title={translate('proxy_mode')}
        subTitle={`${translate('proxy_port')} ${saved.port}`}
        badge={<span data-proxy-mode-badge={saved.mode}>{translate(PROXY_MODE_TEXTS[saved.mode].label)}</span>}
        onPress={openSheet}
      />
      <SettingsSheet
        id="proxy"
        isOpen={open}
        onClose={() => setOpen(false)}
        title={translate('proxy_mode')}
        confirmLabel={translate('save')}
        onConfirm={() => void save()}
        confirmDisabled={parse_port_text(portText) === undefined}
        confirmLoading={saving}
      >
        <div className="tavrix-sheet-caption">{translate('mode')}</div>
        <ChoiceList
          label={translate('mode')}
          value={pendingMode}
          onChange={setPendingMode}
          options={PROXY_MODES.map((m) => ({
            key: m,
            label: translate(PROXY_MODE_TEXTS[m].label),
            sublabel: translate(PROXY_MODE_TEXTS[m].description),
          }))}
        />
        <div className="tavrix-sheet-separator" />
        <div className="tavrix-sheet-caption">{translate('proxy_port')}</div>
        <TextField
          id="proxy-port"
          monospace
          placeholder="6789"
          value={portText}
          onChange={(t) => setPortText(port_digits(t))}
          error={fieldError ? translate(fieldError) : undefined}
          onSubmit={() => void save()}
        />
      </SettingsSheet>
    </>
  );
}
