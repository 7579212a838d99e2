/**
 * The store plugin as an in-memory stand-in: one map of keys per file name, shared by every
 * window of the host, with a separate "saved" copy that only `save` updates, so tests can tell
 * a written key from a saved one.
 */

import type { FakeHost } from '../bridge/fake-host';

export class HostStore {
  /** Live contents per file. */
  readonly files = new Map<string, Map<string, unknown>>();
  /** Contents per file as of its last save. */
  readonly saved = new Map<string, Record<string, unknown>>();
  private readonly handles = new Map<number, string>();
  private nextRid = 1;
  /** When set, `load` fails with this text. */
  failLoad: string | undefined;
  /**
   * When set, `save` fails with this text, and the file keeps only what its last good save held
   * (the host does not keep a value it could not save).
   */
  failSave: string | undefined;

  /** What each file holds on disk: its starting contents, then each good save. */
  private readonly onDisk = new Map<string, Record<string, unknown>>();

  constructor(initial: Record<string, unknown> = {}, file = 'settings.json') {
    this.files.set(file, new Map(Object.entries(initial)));
    this.onDisk.set(file, { ...initial });
  }

  contents(file = 'settings.json'): Record<string, unknown> {
    return Object.fromEntries(this.files.get(file) ?? []);
  }

  savedContents(file = 'settings.json'): Record<string, unknown> | undefined {
    return this.saved.get(file);
  }

  private file(rid: unknown): Map<string, unknown> {
    const name = this.handles.get(rid as number);
    if (name === undefined) throw `invalid resource id ${String(rid)}`;
    let f = this.files.get(name);
    if (!f) {
      f = new Map();
      this.files.set(name, f);
    }
    return f;
  }

  install(host: FakeHost): FakeHost {
    return host
      .handle('plugin:store|load', ({ path }) => {
        if (this.failLoad !== undefined) throw this.failLoad;
        const rid = this.nextRid++;
        this.handles.set(rid, path);
        return rid;
      })
      .handle('plugin:store|get', ({ rid, key }) => {
        const f = this.file(rid);
        return [f.has(key) ? f.get(key) : null, f.has(key)];
      })
      .handle('plugin:store|get_many', ({ rid, keys }) => {
        const f = this.file(rid);
        return keys.map((key) => [f.has(key) ? f.get(key) : null, f.has(key)]);
      })
      .handle('plugin:store|set', ({ rid, key, value }) => {
        this.file(rid).set(key, value);
        return null;
      })
      .handle('plugin:store|delete', ({ rid, key }) => this.file(rid).delete(key))
      .handle('plugin:store|keys', ({ rid }) => [...this.file(rid).keys()])
      .handle('plugin:store|save', ({ rid }) => {
        const name = this.handles.get(rid) as string;
        if (this.failSave !== undefined) {
          this.files.set(name, new Map(Object.entries(this.onDisk.get(name) ?? {})));
          throw this.failSave;
        }
        this.saved.set(name, Object.fromEntries(this.file(rid)));
        this.onDisk.set(name, Object.fromEntries(this.file(rid)));
        return null;
      });
  }
}
