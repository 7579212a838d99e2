/**
 * The subscription address carried by a deep link: its `data` value is the address in standard
 * base64. Anything that does not decode to an http or https address is refused here, so that
 * neither the apply flow nor the add dialog ever sees it.
 */

/** Why a link's `data` was refused. */
export class DeepLinkDataError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'DeepLinkDataError';
  }
}

const BASE64 = /^[A-Za-z0-9+/]*$/;

const UTF8 = new TextDecoder('utf-8', { fatal: true });

/** The text of decoded bytes: UTF-8 when they are, else one character per byte. */
function text_of_bytes(bytes: string): string {
  try {
    return UTF8.decode(Uint8Array.from(bytes, (c) => c.charCodeAt(0)));
  } catch {
    return bytes;
  }
}

/**
 * Decodes standard base64 (alphabet with "+" and "/", closing "=" optional, line breaks and tabs
 * ignored) into text: UTF-8 is decoded, other bytes give one character each.
 *
 * A blank counts as "+": the back end reads the link's query as a form, where an unescaped "+"
 * arrives as a blank, and a link written as `data=<base64>` without escaping is common.
 */
export function decode_link_data(data: string): string {
  const compact = data.replace(/ /g, '+').replace(/[\t\n\f\r]/g, '');
  const body = compact.replace(/={1,2}$/, '');
  if (!BASE64.test(body)) throw new DeepLinkDataError('data is not standard base64');
  if (body.length % 4 === 1) throw new DeepLinkDataError('data has a truncated base64 group');
  if (compact !== body && (body.length + (compact.length - body.length)) % 4 !== 0) {
    throw new DeepLinkDataError('data has misplaced base64 padding');
  }
  return text_of_bytes(atob(body));
}

/** The subscription address of a link's `data`: base64 of an absolute http(s) URL with a host. */
export function subscription_url_of(data: string): string {
  const text = decode_link_data(data);
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new DeepLinkDataError('data does not hold a URL');
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname === '') {
    throw new DeepLinkDataError(`data holds a ${url.protocol} address, not an http(s) subscription`);
  }
  return text;
}
