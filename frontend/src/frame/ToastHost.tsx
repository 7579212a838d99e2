import { useSyncExternalStore } from 'react';
import { current_toasts, subscribe_toasts } from './toast';

export function ToastHost() {
  const toasts = useSyncExternalStore(subscribe_toasts, current_toasts);
  return (
    <div className="tavrix-toast-host" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className="tavrix-toast" data-kind={t.kind} role={t.kind === 'error' ? 'alert' : 'status'}>
          {t.kind === 'loading' && <span className="tavrix-spinner tavrix-spinner-ring tavrix-spinner-sm" />}
          <span>{t.text}</span>
        </div>
      ))}
    </div>
  );
}
