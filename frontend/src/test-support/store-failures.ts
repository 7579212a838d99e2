import type { FakeHost } from '../bridge/fake-host';
import type { HostStore } from './host-store';

/**
 * From now on `plugin:store|set` of `key` fails, as a settings file that cannot be written; other
 * keys are still set. For pages whose store is settings.json.
 */
export function failStoreSet(page: { host: FakeHost; store: HostStore }, key: string): void {
  page.host.handle('plugin:store|set', ({ key: k, value }) => {
    if (k === key) throw `failed to write ${key}`;
    page.store.files.get('settings.json')!.set(k, value);
    return null;
  });
}
