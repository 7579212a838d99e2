import { configure } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { setTransport } from '../bridge';
import { reset_first_paint_for_tests, reset_settings_store_for_tests } from './page-reset';

// Screens loaded on first use are transformed when first imported; on a busy machine with many
// test files running at once that can take longer than the 1 s default wait of findBy/waitFor.
configure({ asyncUtilTimeout: 5000 });

// The store helpers write a debug line per read: keep test output readable.
beforeEach(() => {
  vi.spyOn(console, 'debug').mockImplementation(() => undefined);
});

// Every test starts as a freshly loaded page.
afterEach(() => {
  vi.restoreAllMocks();
  setTransport(undefined);
  reset_settings_store_for_tests();
  reset_first_paint_for_tests();
  if (typeof document !== 'undefined') delete document.documentElement.dataset.theme;
});
