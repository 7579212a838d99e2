import { CloudUpload, Plus, RefreshCw } from 'lucide-react';
import { useEffect, useState, type CSSProperties } from 'react';
import useSWR from 'swr';
import { errorText, listen } from '../bridge';
import { note_add_request_name } from '../data/add-request';
import { import_dropped_files, update_all_subscriptions, UPDATE_ALL_BUSY_MS } from '../data/import';
import { subscription_list, SUBSCRIPTION_LIST_KEY } from '../data/subscriptions';
import { useAppContext } from '../frame/app-context';
import { translate } from '../utils/i18n';
import { AddDialog } from './configuration/AddDialog';
import { DetailsSheet } from './configuration/DetailsSheet';
import { SubscriptionRow } from './configuration/SubscriptionRow';

const actionRow: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  gap: 10,
  width: '100%',
  border: 0,
  background: 'transparent',
  color: 'var(--tavrix-blue, #007AFF)',
  padding: '12px 16px',
  cursor: 'pointer',
  fontSize: 14,
};

function EmptyState(props: { onAdd: () => void }) {
  return (
    <div data-empty-state style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 10, padding: '40px 16px', textAlign: 'center' }}>
      <div style={{ width: 56, height: 56, borderRadius: 16, display: 'flex', alignItems: 'center', justifyContent: 'center', background: 'rgba(0, 122, 255, 0.12)' }}>
        <CloudUpload size={28} color="var(--tavrix-blue, #007AFF)" />
      </div>
      <div style={{ fontWeight: 600, fontSize: 16 }}>{translate('no_subscription_config')}</div>
      <div style={{ fontSize: 13, color: 'var(--tavrix-label-secondary)' }}>{translate('no_subscription_hint')}</div>
      <button
        type="button"
        data-add-open
        onClick={props.onAdd}
        style={{ border: 0, borderRadius: 10, padding: '8px 18px', background: 'var(--tavrix-blue, #007AFF)', color: '#fff', fontWeight: 600, cursor: 'pointer' }}
      >
        {translate('add_subscription')}
      </button>
    </div>
  );
}

export default function ConfigurationScreen() {
  const ctx = useAppContext();
  const { data, error, isLoading } = useSWR(SUBSCRIPTION_LIST_KEY, subscription_list);
  const [expanded, setExpanded] = useState<string | undefined>();
  const [details, setDetails] = useState<string | undefined>();
  const [addUrl, setAddUrl] = useState<string | undefined>();
  const [updatingAll, setUpdatingAll] = useState(false);

  // Files dropped while this screen is shown become local subscriptions.
  useEffect(() => {
    let stop: (() => void) | undefined;
    let live = true;
    void listen('tavrix://drag-drop', (p) => void import_dropped_files(p.paths)).then((un) => {
      if (live) stop = un;
      else un();
    });
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  // A deep link that is not applied at once is offered in the add dialog. It stays in the context
  // until its dialog closes (or the user leaves this screen): only then does the shell hand over
  // the next.
  const { deepLinkUrl, setDeepLinkUrl } = ctx;
  const [offeredLink, setOfferedLink] = useState('');
  if (deepLinkUrl !== offeredLink) {
    setOfferedLink(deepLinkUrl);
    if (deepLinkUrl !== '') setAddUrl(deepLinkUrl);
  }
  const closeAdd = () => {
    setAddUrl(undefined);
    if (deepLinkUrl !== '') setDeepLinkUrl('');
  };

  useEffect(() => {
    if (!updatingAll) return;
    const t = setTimeout(() => setUpdatingAll(false), UPDATE_ALL_BUSY_MS);
    return () => clearTimeout(t);
  }, [updatingAll]);

  const rows = data ?? [];
  const shown = details === undefined ? undefined : rows.find((r) => r.identifier === details);

  let content;
  if (isLoading) content = <div style={{ textAlign: 'center', padding: 24 }}>{translate('loading')}</div>;
  else if (error) content = <div style={{ textAlign: 'center', padding: 24, color: 'var(--tavrix-red)' }}>{errorText(error)}</div>;
  else if (rows.length === 0) content = <EmptyState onAdd={() => setAddUrl('')} />;
  else
    content = (
      <>
        <div className="tavrix-grouped-card" data-subscription-list>
          {rows.map((r) => (
            <SubscriptionRow
              key={r.identifier}
              record={r}
              expanded={expanded === r.identifier}
              onToggle={() => setExpanded((cur) => (cur === r.identifier ? undefined : r.identifier))}
              onDetails={() => setDetails(r.identifier)}
            />
          ))}
        </div>
        <div className="tavrix-grouped-card" style={{ marginTop: 16 }}>
          <button
            type="button"
            data-update-all
            disabled={updatingAll}
            style={actionRow}
            onClick={() => {
              update_all_subscriptions();
              setUpdatingAll(true);
            }}
          >
            <RefreshCw size={16} style={{ animation: updatingAll ? 'tavrix-spin 1s linear infinite' : undefined }} />
            {translate(updatingAll ? 'updating' : 'update_all_subscriptions')}
          </button>
          <button type="button" data-add-open style={actionRow} onClick={() => setAddUrl('')}>
            <Plus size={16} /> {translate('add_subscription')}
          </button>
        </div>
      </>
    );

  return (
    <div className="tavrix-scrollpage" data-screen-page="configuration">
      <div className="tavrix-page-inner">
        <h1 className="tavrix-screen-title" style={{ textTransform: 'capitalize' }}>
          {translate('subscription_management')}
        </h1>
        {content}
      </div>
      {shown && <DetailsSheet key={shown.identifier} record={shown} onClose={() => setDetails(undefined)} />}
      {addUrl !== undefined && (
        <AddDialog
          key={addUrl}
          initialUrl={addUrl}
          onClose={closeAdd}
          onSubmit={(url, name) => {
            closeAdd();
            note_add_request_name(url, name);
            ctx.setDeepLinkApplyAutoStart(false);
            ctx.setDeepLinkApplyUrl(url);
          }}
        />
      )}
    </div>
  );
}
