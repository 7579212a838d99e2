/**
 * What a subscription server says about the plan in its response headers: the usage header
 * ("upload=...; download=...; total=...; expire=...") and the file name of the attachment.
 */

export interface SubscriptionUserInfo {
  upload: string;
  download: string;
  total: string;
  expire: string;
}

const ABSENT: SubscriptionUserInfo = { upload: '1', download: '1', total: '1', expire: '1' };

/** Each of the four values as text; "1" where the header does not give it. */
export function parse_subscription_userinfo(header: string): SubscriptionUserInfo {
  try {
    const pairs = new Map<string, string>();
    for (const piece of header.split('; ')) {
      const [key, value] = piece.split('=');
      if (!key || !value) continue;
      pairs.set(key.trim(), value.trim());
    }
    const pick = (k: keyof SubscriptionUserInfo) => pairs.get(k) || '1';
    return { upload: pick('upload'), download: pick('download'), total: pick('total'), expire: pick('expire') };
  } catch (err) {
    console.error('Error parsing subscription userinfo:', err);
    return { ...ABSENT };
  }
}

/**
 * The leading integer of a text: optional blanks and sign, then decimal digits, or hexadecimal
 * after 0x. No digits gives NaN, which is stored as NULL.
 */
export function parse_integer_text(text: string): number {
  return parseInt(text);
}

export interface UsageValues {
  used_bytes: number;
  total_bytes: number;
  /** Unix milliseconds. */
  expire_ms: number;
}

export function usage_values(info: SubscriptionUserInfo): UsageValues {
  return {
    used_bytes: parse_integer_text(info.upload) + parse_integer_text(info.download),
    total_bytes: parse_integer_text(info.total),
    expire_ms: parse_integer_text(info.expire) * 1000,
  };
}

const FILENAME = /filename[^;=\n]*=((['"]).*?\2|[^;\n]*)/;

/**
 * The file name of a Content-Disposition header, quotes removed and percent escapes undone; none
 * when there is no usable name. A malformed escape throws (URIError).
 */
export function file_name_from_content_disposition(header: string): string | undefined {
  const m = FILENAME.exec(header);
  if (!m?.[1]) return undefined;
  const name = decodeURIComponent(m[1].replace(/['"]/g, ''));
  return name === '' ? undefined : name;
}
