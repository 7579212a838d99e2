import { useEffect, useState } from 'react';
import { load_language } from '../../utils/i18n';

/** False until the language setting has been read (the texts are then in the right language). */
export function useLanguageReady(): boolean {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let gone = false;
    void load_language()
      .catch(() => undefined)
      .then(() => {
        if (!gone) setReady(true);
      });
    return () => {
      gone = true;
    };
  }, []);
  return ready;
}
