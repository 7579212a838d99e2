import { useState } from 'react';
import { ArrowDown, CircleArrowDown, CircleArrowUp, Copy, Search, Trash2 } from 'lucide-react';
import { format_rate } from '../engine/control-client';
import { useLogStream, useTrafficStream } from '../engine/use-control-streams';
import { RingSpinner } from '../frame/Spinner';
import { ToastHost } from '../frame/ToastHost';
import { toast } from '../frame/toast';
import { translate, type MessageKey } from '../utils/i18n';
import { useLanguageReady } from './log/use-language-ready';
import { LogPanel } from './log/LogPanel';
import { TemplateEditor } from './log/TemplateEditor';
import { useEffectiveConfig } from './log/use-effective-config';
import { write_clipboard } from '../utils/clipboard';
import './log/log-window.css';

export type LogTab = 'logs' | 'config' | 'config-template';

const TABS: { id: LogTab; label: MessageKey }[] = [
  { id: 'logs', label: 'log_viewer' },
  { id: 'config', label: 'config_viewer' },
  { id: 'config-template', label: 'config_template' },
];

/**
 * The log window: the engine's live log, the configuration the engine runs on and the template
 * editor, one tab each, with the current rates below. Every panel runs from the moment the window
 * opens until it closes, whichever tab is shown.
 */
export default function LogWindow() {
  const ready = useLanguageReady();
  if (!ready) {
    return (
      <div className="tavrix-mac-window tavrix-log-loading" data-view="log">
        <RingSpinner size="lg" />
      </div>
    );
  }
  return <LogWindowBody />;
}

function LogWindowBody() {
  const [tab, setTab] = useState<LogTab>('logs');
  const [filter, setFilter] = useState('');
  const [autoScroll, setAutoScroll] = useState(true);
  const { rows, version, clearLogs } = useLogStream();
  const traffic = useTrafficStream(true, true);
  const config = useEffectiveConfig();

  const copyConfig = async () => {
    if (config.text === undefined) return;
    const id = toast.loading(translate('loading'));
    try {
      await write_clipboard(config.text);
      toast.success(translate('config_copied_to_clipboard'), { replace: id });
    } catch (err) {
      toast.error(err instanceof Error ? err.message : String(err), { replace: id });
    }
  };

  return (
    <div className="tavrix-mac-window" data-view="log" data-tab={tab}>
      <div className="tavrix-mac-toolbar">
        <div className="tavrix-segctl" role="tablist">
          {TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              className="tavrix-segctl-item"
              data-active={tab === t.id}
              aria-selected={tab === t.id}
              data-log-tab={t.id}
              onClick={() => setTab(t.id)}
            >
              {translate(t.label)}
            </button>
          ))}
        </div>
        <div className="tavrix-log-gap" />
        {tab === 'logs' && (
          <>
            <label className="tavrix-search">
              <Search />
              <input value={filter} placeholder={translate('filter_placeholder')} onChange={(e) => setFilter(e.target.value)} data-log-filter />
            </label>
            <button
              type="button"
              className="tavrix-toolbar-btn"
              title={translate('auto_scroll')}
              data-active={autoScroll}
              onClick={() => setAutoScroll((on) => !on)}
              data-log-follow
            >
              <ArrowDown size={14} />
            </button>
            <button type="button" className="tavrix-toolbar-btn" title={translate('clear_log')} onClick={clearLogs} data-log-clear>
              <Trash2 size={14} />
            </button>
          </>
        )}
        {tab === 'config' && (
          <button type="button" className="tavrix-toolbar-btn" title={translate('config_copied_to_clipboard')} onClick={() => void copyConfig()} data-config-copy>
            <Copy size={14} />
          </button>
        )}
      </div>
      <div className="tavrix-mac-content tavrix-log-panel" hidden={tab !== 'logs'} data-panel="logs">
        <LogPanel rows={rows} version={version} filter={filter} autoScroll={autoScroll} setAutoScroll={setAutoScroll} active={tab === 'logs'} />
      </div>
      <div className="tavrix-mac-content" hidden={tab !== 'config'} data-panel="config">
        {config.error !== undefined ? (
          <div className="tavrix-config-error" data-config-error>
            <div>{translate('error_loading_config')}</div>
            <div>{config.error}</div>
          </div>
        ) : config.text !== undefined ? (
          <pre className="tavrix-code tavrix-selectable" data-config-text>
            {config.text}
          </pre>
        ) : (
          <div className="tavrix-config-loading">{translate('loading')}</div>
        )}
      </div>
      <div className="tavrix-mac-content tavrix-template-panel" hidden={tab !== 'config-template'} data-panel="config-template">
        <TemplateEditor />
      </div>
      <div className="tavrix-mac-statusbar">
        <span className="tavrix-rate" data-rate="up">
          <CircleArrowUp size={12} />
          {format_rate(traffic.upload)}
        </span>
        <span className="tavrix-rate" data-rate="down">
          <CircleArrowDown size={12} />
          {format_rate(traffic.download)}
        </span>
      </div>
      <ToastHost />
    </div>
  );
}
