/**
 * A value that views follow through `useSyncExternalStore`: `get` answers it, `set` replaces it
 * and tells every subscriber.
 */
export class Store<T> {
  private readonly subscribers = new Set<() => void>();

  constructor(private value: T) {}

  get = (): T => this.value;

  subscribe = (fn: () => void): (() => void) => {
    this.subscribers.add(fn);
    return () => {
      this.subscribers.delete(fn);
    };
  };

  set(next: T): void {
    this.value = next;
    for (const fn of [...this.subscribers]) fn();
  }
}
