/**
 * A URL as console lines may show it: scheme, host and port, and the length of what follows
 * (path and query), the form the back end's log uses. Subscription addresses carry their access
 * token in the path or the query, so those are never printed.
 */
export function url_for_log(url: string): string {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return `<unparsable URL, ${url.length} chars>`;
  }
  const rest = u.pathname.length + u.search.length;
  return `${u.protocol}//${u.host} (path+query ${rest} chars)`;
}
