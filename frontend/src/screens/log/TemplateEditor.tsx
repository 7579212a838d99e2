import { useEffect, useRef, useState } from 'react';
import { Check, CircleAlert, Copy, File, RefreshCw, RotateCcw } from 'lucide-react';
import { listen } from '../../bridge';
import { is_local_file_path, LOCAL_FILE_PATH, save_template_path } from '../../config/templates';
import { TEMPLATE_MODES, type TemplateMode } from '../../config/template-mode';
import { toast } from '../../frame/toast';
import { translate } from '../../utils/i18n';
import { write_clipboard } from '../../utils/clipboard';
import { load_dropped_file, load_mode, MODE_LABELS, read_cached, sync_template, TEXTS } from './template-editor';

const message_of = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** What the editor shows for one mode: the path being typed, the saved and default paths, the template. */
interface ModeValues {
  mode: TemplateMode;
  field: string;
  savedPath: string;
  defaultPath: string;
  content: string;
}

/**
 * The template editor: where each mode's template comes from and the cached copy the builder
 * uses. It lives as long as the log window and takes files dropped onto that window.
 */
export function TemplateEditor() {
  const [mode, setMode] = useState<TemplateMode>('mixed');
  // The values shown belong to `values.mode`; until the selected mode's are read, none are shown
  // and nothing acts on the previous mode's.
  const [values, setValues] = useState<ModeValues | null>(null);
  const [syncing, setSyncing] = useState(false);
  const current = useRef(mode);
  const shown = values !== null && values.mode === mode ? values : null;
  const field = shown?.field ?? '';
  const savedPath = shown?.savedPath ?? '';
  const defaultPath = shown?.defaultPath ?? '';
  const content = shown?.content ?? '';

  /** Changes the values of mode `m`, when they are still the ones held. */
  const update = (m: TemplateMode, change: Partial<Omit<ModeValues, 'mode'>>) =>
    setValues((v) => (v !== null && v.mode === m ? { ...v, ...change } : v));

  useEffect(() => {
    current.current = mode;
    let gone = false;
    load_mode(mode).then(
      (view) => {
        if (gone) return;
        setValues({ mode, field: view.path, savedPath: view.path, defaultPath: view.defaultPath, content: view.content });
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
          update(m, { content: shown, field: LOCAL_FILE_PATH, savedPath: LOCAL_FILE_PATH });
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
    if (shown === null) return;
    if (field.trim() === '') {
      toast.error(TEXTS.emptyPath);
      return;
    }
    setSyncing(true);
    const id = toast.loading(TEXTS.syncing);
    const m = shown.mode;
    try {
      const text = await sync_template(m, field);
      update(m, { content: text });
      toast.success(TEXTS.synced, { replace: id });
    } catch (err) {
      toast.error(message_of(err), { replace: id });
    } finally {
      setSyncing(false);
    }
  };

  const save = async () => {
    if (shown === null) return;
    if (field.trim() === '') {
      toast.error(TEXTS.emptyPath);
      return;
    }
    const { mode: m, field: path } = shown;
    const id = toast.loading(TEXTS.saving);
    try {
      await save_template_path(m, path);
      update(m, { savedPath: path });
      toast.success(TEXTS.saved, { replace: id });
    } catch (err) {
      toast.error(message_of(err), { replace: id });
    }
  };

  // The default goes into the field at once; it counts as saved once the store has it.
  const restore = async () => {
    if (shown === null) return;
    const { mode: m, defaultPath: path } = shown;
    try {
      update(m, { field: path });
      await save_template_path(m, path);
      update(m, { savedPath: path });
      const text = await read_cached(m);
      update(m, { content: text });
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
                onChange={(e) => update(mode, { field: e.target.value })}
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
              disabled={syncing || shown === null}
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
