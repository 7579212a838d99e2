import { useState, type CSSProperties, type KeyboardEvent } from 'react';
import { DialogLayer } from '../../frame/window-layer';
import { translate, type MessageKey } from '../../utils/i18n';

/** The error of the URL field, or none when it is an absolute URL. */
export function url_error(url: string): MessageKey | undefined {
  const trimmed = url.trim();
  if (trimmed === '') return 'url_cannot_empty';
  try {
    new URL(trimmed);
    return undefined;
  } catch {
    return 'please_input_valid_url';
  }
}

const fieldStyle = (error: boolean): CSSProperties => ({
  width: '100%',
  boxSizing: 'border-box',
  padding: '8px 10px',
  borderRadius: 8,
  border: `1px solid ${error ? 'var(--tavrix-red)' : 'var(--tavrix-separator)'}`,
  background: error ? 'rgba(255, 59, 48, 0.08)' : 'var(--tavrix-card)',
  color: 'var(--tavrix-label)',
});

const errorLine: CSSProperties = { color: 'var(--tavrix-red)', fontSize: 12, marginTop: 4 };

export function AddDialog(props: { initialUrl: string; onClose: () => void; onSubmit: (url: string, name: string) => void }) {
  const [name, setName] = useState('');
  const [url, setUrl] = useState(props.initialUrl);
  const [urlErr, setUrlErr] = useState<MessageKey | undefined>();

  const submit = () => {
    const err = url_error(url);
    setUrlErr(err);
    if (err) return;
    props.onSubmit(url.trim(), name);
  };
  const submitOnEnter = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && !e.nativeEvent.isComposing) submit();
  };

  return (
    <DialogLayer label={translate('add_subscription')} onClose={props.onClose} card={{ left: 24, right: 24, padding: 16 }} layer={{ 'data-add-dialog': true }}>
      <h2 style={{ margin: '0 0 12px', fontSize: 16, fontWeight: 600 }}>{translate('add_subscription')}</h2>
      <input
        data-add-name
        style={fieldStyle(false)}
        placeholder={translate('name_placeholder_1')}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={submitOnEnter}
      />
      <div style={{ height: 10 }} />
      <input
        data-add-url
        style={fieldStyle(urlErr !== undefined)}
        placeholder={translate('name_placeholder_2')}
        value={url}
        onKeyDown={submitOnEnter}
        onChange={(e) => {
          setUrl(e.target.value);
          if (urlErr !== undefined) setUrlErr(url_error(e.target.value));
        }}
      />
      {urlErr && (
        <div data-add-url-error style={errorLine}>
          {translate(urlErr)}
        </div>
      )}
      <div style={{ display: 'flex', gap: 10, marginTop: 16 }}>
        <button type="button" data-add-close style={{ flex: 1, padding: 8, borderRadius: 8, border: 0, cursor: 'pointer' }} onClick={props.onClose}>
          {translate('close')}
        </button>
        <button
          type="button"
          data-add-submit
          style={{ flex: 1, padding: 8, borderRadius: 8, border: 0, fontWeight: 700, cursor: 'pointer', background: 'var(--tavrix-blue, #007AFF)', color: '#fff' }}
          onClick={submit}
        >
          {translate('add')}
        </button>
      </div>
    </DialogLayer>
  );
}
