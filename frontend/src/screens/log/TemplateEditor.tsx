import { useEffect, useRef, useState } from 'react';
import { Check, CircleAlert, Copy, File, RefreshCw, RotateCcw } from 'lucide-react';
import { listen } from '../../bridge';
import { save_template_path, is_local_file_path } from '../../config/templates';
import { TEMPLATE_MODES, type TemplateMode } from '../../config/template-mode';
import { toast } from '../../frame/toast';
import { translate } from '../../utils/i18n';
import { write_clipboard } from '../../utils/clipboard';
import { load_dropped_file, load_mode, MODE_LABELS, read_cached, sync_template, TEXTS } from './template-editor';

const message_of = (err: unknown) => (err instanceof Error ? err.message : String(err));

/**
 * The template editor: where each mode's template comes from and the cached copy the builder
 * uses. It lives as long as the log window and takes files dropped onto that window.
 */
export function TemplateEditor() {
  const [mode, setMode] = useState<TemplateMode>('mixed');
  const [field, setField] = useState('');
  const [savedPath, setSavedPath] = useState('');
  const [defaultPath, setDefaultPath] = useState('');
  const [content, setContent] = useState('');
  const [syncing, setSyncing] = useState(false);
  const current = useRef(mode);

  useEffect(() => {
    current.current = mode;
    let gone = false;
    load_mode(mode).then(
      (view) => {
        if (gone) return;
        setField(view.path);
        setSavedPath(view.path);
        setDefaultPath(view.defaultPath);
        setContent(view.content);
      },
      (err: unknown) => toast.error(message_of(err)),
    );
    return () => {
      gone = true;
    };
  }, [mode]);

  // Files dropped onto this window go to the mode selected at that moment.
  useEffect(() => {
    let un: (() => void) | undefined;
    let gone = false;
    void listen('tavrix://drag-drop', (p) => {
      const m = current.current;
      load_dropped_file(m, p.paths).then(
        (shown) => {
          if (current.current === m) {
            setContent(shown);
            setField('local file');
            setSavedPath('local file');
          }
          toast.success(TEXTS.fileLoaded);
        },
        (err: unknown) => toast.error(message_of(err)),
      );
    }).then((stop) => {
      if (gone) stop();
      else un = stop;
    });
    return () => {
      gone = true;
      un?.();
    };
  }, []);

  const sync = async () => {
    if (field.trim() === '') {
      toast.error(TEXTS.emptyPath);
      return;
    }
    setSyncing(true);
    const id = toast.loading(TEXTS.syncing);
    const m = mode;
    try {
      const shown = await sync_template(m, field);
      if (current.current === m) setContent(shown);
      toast.success(TEXTS.synced, { replace: id });
    } catch (err) {
      toast.error(message_of(err), { replace: id });
    } finally {
      setSyncing(false);
    }
  };

  const save = async () => {
    if (field.trim() === '') {
      toast.error(TEXTS.emptyPath);
      return;
    }
    const id = toast.loading(TEXTS.saving);
    try {
      await save_template_path(mode, field);
      setSavedPath(field);
      toast.success(TEXTS.saved, { replace: id });
    } catch (err) {
      toast.error(message_of(err), { replace: id });
    }
  };

  const restore = async () => {
    const m = mode;
    try {
      setField(defaultPath);
      setSavedPath(defaultPath);
      await save_template_path(m, defaultPath);
      const shown = await read_cached(m);
      if (current.current === m) setContent(shown);
      toast.success(TEXTS.restored);
    } catch (err) {
      toast.error(message_of(err));
    }
  };

  const copy = async () => {
    if (content === '') {
      toast.error(TEXTS.noContent);
      return;
    }
    const id = toast.loading(TEXTS.copying);
    try {
      await write_clipboard(content);
      toast.success(translate('config_copied_to_clipboard'), { replace: id });
    } catch (err) {
      toast.error(message_of(err), { replace: id });
    }
  };

  const local = is_local_file_path(field);
  return (
    <div className="tavrix-template-editor" data-template-editor>
      <div className="tavrix-template-bar">
        <select className="tavrix-select" value={mode} onChange={(e) => setMode(e.target.value as TemplateMode)} data-template-mode>
          {TEMPLATE_MODES.map((m) => (
            <option key={m} value={m}>
              {MODE_LABELS[m]}
            </option>
          ))}
        </select>
        {local ? (
          <div className="tavrix-template-banner" data-template-banner>
            <CircleAlert size={14} />
            <span>{translate('local_file_warning')}</span>
            <button type="button" className="tavrix-toolbar-btn" title="恢复默认" onClick={() => void restore()} data-template-restore>
              <RotateCcw size={14} />
            </button>
          </div>
        ) : (
          <>
            <label className="tavrix-search tavrix-template-path">
              <File />
              <input
                value={field}
                placeholder="https://... or drag & drop JSON/JSONC file"
                onChange={(e) => setField(e.target.value)}
                spellCheck={false}
                data-template-path
              />
            </label>
            {field !== savedPath && (
              <button type="button" className="tavrix-toolbar-btn tavrix-template-save" title={translate('save')} onClick={() => void save()} data-template-save>
                <Check size={14} />
              </button>
            )}
            {field !== defaultPath && (
              <button type="button" className="tavrix-toolbar-btn" title="Restore default" onClick={() => void restore()} data-template-restore>
                <RotateCcw size={14} />
              </button>
            )}
            <button
              type="button"
              className="tavrix-toolbar-btn tavrix-template-sync"
              title={translate('update')}
              disabled={syncing}
              data-spinning={syncing}
              onClick={() => void sync()}
              data-template-sync
            >
              <RefreshCw size={14} />
            </button>
          </>
        )}
      </div>
      <div className="tavrix-template-content">
        {content === '' ? (
          <div className="tavrix-template-empty">No content loaded. Click Sync to load from URL or drag &amp; drop a JSON/JSONC file here.</div>
        ) : (
          <pre className="tavrix-code tavrix-selectable" data-template-content>
            {content}
          </pre>
        )}
        <button
          type="button"
          className="tavrix-toolbar-btn tavrix-template-copy"
          title={translate('config_copied_to_clipboard')}
          disabled={content === ''}
          onClick={() => void copy()}
          data-template-copy
        >
          <Copy size={14} />
        </button>
      </div>
    </div>
  );
}
