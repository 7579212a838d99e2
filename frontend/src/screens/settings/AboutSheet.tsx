import { ChevronRight, Code, Copy, Globe, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge';
import { request_user_agent } from '../../data/import';
import { toast } from '../../frame/toast';
import { write_clipboard } from '../../utils/clipboard';
import { translate } from '../../utils/i18n';
import { PRODUCT_NAME } from '../../utils/product';
import { LICENCE_TEXT, SOURCE_URL, WEBSITE_URL } from './about-info';
import { SettingsSheet, SheetLayer, useScrollLock } from './pieces';
import { kernel_version_of, os_display } from './settings-logic';

function TavrixLogo() {
  return (
    <svg width="64" height="64" viewBox="0 0 64 64" role="img" aria-label={PRODUCT_NAME} data-about-logo>
      <defs>
        <linearGradient id="tavrix-logo-fill" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#4da3ff" />
          <stop offset="1" stopColor="#007aff" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="15" fill="url(#tavrix-logo-fill)" />
      <path d="M18 20h28v6H35v22h-6V26H18z" fill="#fff" />
    </svg>
  );
}

async function open_url(url: string): Promise<void> {
  try {
    await invoke('plugin:opener|open_url', { url });
  } catch (err) {
    console.error('Failed to open link:', err);
  }
}

async function copy_agent(text: string): Promise<void> {
  const id = toast.loading(translate('copying'));
  try {
    await write_clipboard(text);
    toast.success(translate('copy_success'), { replace: id });
  } catch (err) {
    console.error('Failed to copy the User-Agent:', err);
    toast.error(translate('copy_error'), { replace: id });
  }
}

/** The about sheet: product, system facts, links, licence, and the way to the developer options. */
export function AboutSheet(props: { isOpen: boolean; onClose: () => void; onDeveloperOptions: () => void }) {
  const [appVersion, setAppVersion] = useState('');
  const [os, setOs] = useState('Windows x86');
  const [agent, setAgent] = useState('');
  const [engineOutput, setEngineOutput] = useState('');
  const [coreInfoOpen, setCoreInfoOpen] = useState(false);
  useScrollLock(props.isOpen);

  useEffect(() => {
    if (!props.isOpen) return;
    let live = true;
    const apply = <T,>(p: Promise<T>, set: (v: T) => void, what: string) =>
      p.then(
        (v) => {
          if (live) set(v);
        },
        (err: unknown) => console.error(`Failed to load ${what}:`, err),
      );
    void apply(invoke('get_app_version'), setAppVersion, 'the app version');
    void apply(
      Promise.all([invoke('plugin:os|os_type'), invoke('plugin:os|arch')]).then(([type, arch]) => os_display(type, arch)),
      setOs,
      'the system facts',
    );
    void apply(request_user_agent(), setAgent, 'the User-Agent');
    void apply(invoke('version'), setEngineOutput, 'the engine version');
    return () => {
      live = false;
    };
  }, [props.isOpen]);

  if (!props.isOpen) return null;
  return (
    <>
      <SheetLayer onClose={props.onClose} id="about">
        <div className="tavrix-about-card" role="dialog" aria-modal="true" aria-label={translate('about')}>
          <div className="tavrix-about-bar">
            <span>{translate('about')}</span>
            <button type="button" className="tavrix-about-close" aria-label={translate('close')} data-about-close onClick={props.onClose}>
              <X size={15} />
            </button>
          </div>
          <div className="tavrix-about-content">
            <div className="tavrix-about-head">
              <TavrixLogo />
              <h2>{PRODUCT_NAME}</h2>
              <div className="tavrix-about-version" data-about-version>
                {translate('version')} {appVersion}
              </div>
            </div>

            <div className="tavrix-about-section">{translate('system_info')}</div>
            <div className="tavrix-about-list">
              <div className="tavrix-about-row">
                <span className="tavrix-about-label">{translate('os')}</span>
                <span className="tavrix-about-value" data-about-os>
                  {os}
                </span>
              </div>
              <button type="button" className="tavrix-about-row" data-about-kernel onClick={() => setCoreInfoOpen(true)}>
                <span className="tavrix-about-label">{translate('kernel_version')}</span>
                <span className="tavrix-about-value" data-about-kernel-version>
                  {kernel_version_of(engineOutput)}
                </span>
                <ChevronRight size={14} aria-hidden />
              </button>
              <button type="button" className="tavrix-about-row" data-about-agent onClick={() => void copy_agent(agent)}>
                <span className="tavrix-about-label">User-Agent</span>
                <span className="tavrix-about-value tavrix-about-agent">{agent}</span>
                <Copy size={14} aria-hidden />
              </button>
            </div>

            <div className="tavrix-about-section">{translate('copyright')}</div>
            <div className="tavrix-about-list">
              <button type="button" className="tavrix-about-row" data-about-link="website" onClick={() => void open_url(WEBSITE_URL)}>
                <Globe size={15} aria-hidden />
                <span className="tavrix-about-label">Website</span>
                <span className="tavrix-about-value" />
                <ChevronRight size={14} aria-hidden />
              </button>
              <button type="button" className="tavrix-about-row" data-about-link="source" onClick={() => void open_url(SOURCE_URL)}>
                <Code size={15} aria-hidden />
                <span className="tavrix-about-label">GitHub</span>
                <span className="tavrix-about-value" />
                <ChevronRight size={14} aria-hidden />
              </button>
            </div>
            <pre className="tavrix-about-licence">{LICENCE_TEXT}</pre>

            <button type="button" className="tavrix-about-developer" data-about-developer onClick={props.onDeveloperOptions}>
              {translate('developer_options')}
            </button>
          </div>
        </div>
      </SheetLayer>
      <SettingsSheet isOpen={coreInfoOpen} onClose={() => setCoreInfoOpen(false)} title={translate('core_info')} maxWidth={340} id="core-info">
        <pre className="tavrix-core-info" data-core-info>
          {engineOutput}
        </pre>
      </SettingsSheet>
    </>
  );
}
