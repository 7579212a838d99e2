import { useCallback, useState } from 'react';
import { refresh_subscription_once, type RefreshMessageType } from '../../data/import';

/** One subscription's refresh: runs it and holds what it left to show. */
export function useRefreshSubscription() {
  const [loading, setLoading] = useState(false);
  const [message, setMessage] = useState('');
  const [messageType, setMessageType] = useState<RefreshMessageType | ''>('');

  const refresh = useCallback(async (identifier: string) => {
    setLoading(true);
    setMessage('');
    setMessageType('');
    try {
      const outcome = await refresh_subscription_once(identifier);
      setMessage(outcome.message);
      setMessageType(outcome.messageType);
    } finally {
      setLoading(false);
    }
  }, []);

  const reset = useCallback(() => {
    setMessage('');
    setMessageType('');
  }, []);

  return { refresh, loading, message, messageType, reset };
}
