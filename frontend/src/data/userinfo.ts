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

/** A plain `filename` parameter: quoted (either quote) or up to the next ";" or line feed. */
const FILENAME = /(?:^|;)\s*filename\s*=\s*((['"]).*?\2|[^;\n]*)/i;
/** An extended `filename*` parameter (RFC 5987): charset'language'percent-encoded bytes. */
const EXT_FILENAME = /(?:^|;)\s*filename\*\s*=\s*"?([A-Za-z0-9!#$&+^_`{}~.-]+)'[^']*'([^";\n]*)"?/i;

/** Percent escapes to bytes; none when an escape is malformed. */
function percent_bytes(text: string): Uint8Array | undefined {
  const out: number[] = [];
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (text[i] !== '%') {
      if (c > 0x7f) return undefined;
      out.push(c);
      continue;
    }
    const hex = text.slice(i + 1, i + 3);
    if (!/^[0-9A-Fa-f]{2}$/.test(hex)) return undefined;
    out.push(parseInt(hex, 16));
    i += 2;
  }
  return Uint8Array.from(out);
}

function extended_file_name(header: string): string | undefined {
  const m = EXT_FILENAME.exec(header);
  if (!m?.[1] || m[2] === undefined) return undefined;
  const charset = m[1].toLowerCase();
  if (charset !== 'utf-8' && charset !== 'iso-8859-1') return undefined;
  const bytes = percent_bytes(m[2]);
  if (!bytes) return undefined;
  try {
    const name = new TextDecoder(charset, { fatal: true }).decode(bytes);
    return name === '' ? undefined : name;
  } catch {
    return undefined;
  }
}

function plain_file_name(header: string): string | undefined {
  const m = FILENAME.exec(header);
  if (!m?.[1]) return undefined;
  try {
    const name = decodeURIComponent(m[1].replace(/['"]/g, ''));
    return name === '' ? undefined : name;
  } catch {
    // A malformed percent escape: no usable name (the caller's default applies).
    return undefined;
  }
}

/**
 * The file name of a Content-Disposition header. An extended `filename*` (RFC 6266/5987, UTF-8
 * or ISO-8859-1) wins over a plain `filename`, whose quotes are removed and percent escapes
 * undone. None when there is no usable name, including a malformed escape.
 */
export function file_name_from_content_disposition(header: string): string | undefined {
  return extended_file_name(header) ?? plain_file_name(header);
}

/**
 * A stored plan size or expiry that says nothing. A server that gives no usage header, or gives
 * 0 (the common way of saying "no quota" and "no expiry"), leaves them unknown; an absent value
 * is stored as 1 (a 1-byte plan, an expiry 1 s after the epoch), so those count as unknown too.
 */
const ABSENT_TOTAL_BYTES = 1;
const ABSENT_EXPIRE_MS = 1000;

/** The plan size in bytes, or undefined when the server did not give one. */
export function known_total(total: number | null | undefined): number | undefined {
  return typeof total === 'number' && Number.isFinite(total) && total > ABSENT_TOTAL_BYTES ? total : undefined;
}

/** The expiry in Unix milliseconds, or undefined when the server did not give one. */
export function known_expiry(expireMs: number | null | undefined): number | undefined {
  return typeof expireMs === 'number' && Number.isFinite(expireMs) && expireMs > ABSENT_EXPIRE_MS ? expireMs : undefined;
}
