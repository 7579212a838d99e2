import type { SWRConfiguration } from 'swr';

/**
 * The polled-values convention, as SWR settings: one fetch per key within 2,000 ms, a new fetch
 * when the window regains focus at most once per 5,000 ms, no refreshing while the page is
 * hidden, and after a failure the last good value stays while SWR retries with its exponential
 * back-off (5,000 ms x 2^failures, the power capped at 8, drawn between 0.5 and 1.5 times that).
 * A view gives its own `refreshInterval`; marking a key stale is SWR's `mutate(key)`.
 */
export const POLLED_VALUES: SWRConfiguration = {
  dedupingInterval: 2000,
  revalidateOnFocus: true,
  focusThrottleInterval: 5000,
  refreshWhenHidden: false,
  shouldRetryOnError: true,
  errorRetryInterval: 5000,
};
