/**
 * The name typed in the add dialog travels beside the apply request's URL: the dialog notes it
 * under the URL before handing the URL to the apply flow, which takes it back when it imports.
 * A request from a deep link has no note and so no name.
 */

const names = new Map<string, string>();

export function note_add_request_name(url: string, name: string): void {
  names.set(url, name);
}

/** The name noted for `url`, once; undefined when none was noted. */
export function take_add_request_name(url: string): string | undefined {
  const name = names.get(url);
  names.delete(url);
  return name;
}
