/**
 * Forms the engine (1.14) reads strictly, checked the way it checks them, so that a setting the
 * user enters is refused when it is entered and never makes the engine refuse a configuration:
 * IP addresses and ranges (rule `ip_cidr` items) and the direct DNS server.
 */

const IPV4_PART = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$/;

export function is_ipv4(text: string): boolean {
  const parts = text.split('.');
  return parts.length === 4 && parts.every((p) => IPV4_PART.test(p));
}

export function is_ipv6(text: string): boolean {
  if (text.includes('%')) return false;
  let body = text;
  let groups = 8;
  const lastColon = body.lastIndexOf(':');
  if (lastColon >= 0 && body.slice(lastColon + 1).includes('.')) {
    if (!is_ipv4(body.slice(lastColon + 1))) return false;
    body = body.slice(0, lastColon + 1) + '0';
    groups = 7;
  }
  const hex = /^[0-9a-fA-F]{1,4}$/;
  const halves = body.split('::');
  if (halves.length > 2) return false;
  const split = (s: string) => (s === '' ? [] : s.split(':'));
  if (halves.length === 1) {
    const parts = split(body);
    return parts.length === groups && parts.every((p) => hex.test(p));
  }
  const [head, tail] = [split(halves[0]!), split(halves[1]!)];
  return head.length + tail.length < groups && [...head, ...tail].every((p) => hex.test(p));
}

export function is_ip(text: string): boolean {
  return is_ipv4(text) || is_ipv6(text);
}

/** An address, or an address with a prefix length that fits its family ("192.0.2.0/24"). */
export function is_ip_or_range(text: string): boolean {
  const slash = text.indexOf('/');
  if (slash < 0) return is_ip(text);
  const address = text.slice(0, slash);
  const bits = text.slice(slash + 1);
  if (!/^(0|[1-9]\d{0,2})$/.test(bits)) return false;
  if (is_ipv4(address)) return Number(bits) <= 32;
  if (is_ipv6(address)) return Number(bits) <= 128;
  return false;
}

const LABEL = /^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$/;

export function is_host_name(text: string): boolean {
  const name = text.endsWith('.') ? text.slice(0, -1) : text;
  if (name.length === 0 || name.length > 253 || is_ipv4(name)) return false;
  const labels = name.split('.');
  // A last label of digits alone would read as a (malformed) IPv4 address.
  return labels.every((l) => LABEL.test(l)) && !/^\d+$/.test(labels[labels.length - 1]!);
}

/** The engine's DNS server types that a direct DNS text may name, with their default ports. */
const DNS_SCHEMES: Record<string, { type: string; port: number; path?: string }> = {
  udp: { type: 'udp', port: 53 },
  tcp: { type: 'tcp', port: 53 },
  tls: { type: 'tls', port: 853 },
  quic: { type: 'quic', port: 853 },
  https: { type: 'https', port: 443, path: '/dns-query' },
  h3: { type: 'h3', port: 443, path: '/dns-query' },
};

/** A direct DNS server as the engine's server object holds it. */
export interface DirectDnsServer {
  type: string;
  server: string;
  server_port: number;
  path?: string;
  /** The server is a host name: it needs another server to find its address. */
  needs_resolver: boolean;
}

/**
 * Reads a direct DNS text: an IP address, a host name, either with ":port", or one of the forms
 * udp://, tcp://, tls://, quic://, https:// and h3:// (the last two with an optional path).
 * Gives null for a text the engine could not use (another scheme, a query, credentials, a bad
 * host or port).
 */
export function parse_direct_dns(input: string): DirectDnsServer | null {
  const text = input.trim();
  if (text === '' || /\s/.test(text)) return null;
  const scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):\/\/(.*)$/.exec(text);
  const kind = scheme ? DNS_SCHEMES[scheme[1]!.toLowerCase()] : DNS_SCHEMES.udp;
  if (!kind) return null;
  let rest = scheme ? scheme[2]! : text;
  let path: string | undefined;
  const slash = rest.indexOf('/');
  if (slash >= 0) {
    if (kind.path === undefined) return null;
    path = rest.slice(slash);
    rest = rest.slice(0, slash);
    if (!/^\/[A-Za-z0-9\-._~!$&'()*+,;=:@%/]*$/.test(path)) return null;
  }
  if (/[?#@]/.test(rest)) return null;
  let host = rest;
  let port = kind.port;
  const bracket = /^\[([^\]]+)\](?::(\d+))?$/.exec(rest);
  if (bracket) {
    host = bracket[1]!;
    if (!is_ipv6(host)) return null;
    if (bracket[2] !== undefined) port = Number(bracket[2]);
    if (bracket[2] !== undefined && !/^[1-9]\d{0,4}$/.test(bracket[2])) return null;
  } else if (!is_ipv6(rest)) {
    const colon = rest.lastIndexOf(':');
    if (colon >= 0) {
      const digits = rest.slice(colon + 1);
      if (!/^[1-9]\d{0,4}$/.test(digits)) return null;
      port = Number(digits);
      host = rest.slice(0, colon);
    }
  }
  if (port < 1 || port > 65535) return null;
  const ip = is_ip(host);
  if (!ip && !is_host_name(host)) return null;
  const server: DirectDnsServer = { type: kind.type, server: host, server_port: port, needs_resolver: !ip };
  if (kind.path !== undefined) server.path = path && path !== '/' ? path : kind.path;
  return server;
}
