/**
 * What a page keeps from its load to its end: opened host handles, once-only decisions, the
 * page's language. Each module declares its part here with its initial value, under its own
 * name, instead of loose module variables; a new page (a reload, or a test case, through the
 * test support) starts every part from its initial value.
 */

interface Part {
  state: object;
  init: () => object;
}

const parts = new Map<string, Part>();

/** The part `name` of the page's state, made from `init` now and again for every new page. */
export function page_state<T extends object>(name: string, init: () => T): T {
  const state = init();
  parts.set(name, { state, init });
  return state;
}

/** The part `name` as it stands (undefined when no module declared it). */
export function page_state_part(name: string): object | undefined {
  return parts.get(name)?.state;
}

/** The part `name` back to its initial value, as on a new page. */
export function renew_page_state(name: string): void {
  const part = parts.get(name);
  if (part) Object.assign(part.state, part.init());
}
