import { afterEach } from 'vitest';
import { setTransport } from '../bridge';
import { reset_settings_store_for_tests } from '../utils/settings-store';

// Every test starts as a freshly loaded page.
afterEach(() => {
  setTransport(undefined);
  reset_settings_store_for_tests();
  delete document.documentElement.dataset.theme;
});
