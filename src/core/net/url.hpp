// URLs as this application reads them: parsed once, with the host rules of web browsers for the
// special schemes (http, https, ws, wss, ftp, file): percent-decoding, lower-casing, IDNA to the
// ASCII (punycode) form, and the IPv4 number forms (0x7f.1, 2130706433, 0177.0.0.1) rewritten as
// dotted decimal; the path's dot segments ("." and "..", also as %2e) resolved as browsers do,
// so that nothing downstream (the HTTP client, a server) can climb out of a composed path. The
// normalised text (`href`) is what goes to the HTTP client, so the host that
// is checked and pinned is the host contacted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavrix::core::net {

struct Url {
  std::string scheme;          // lower case
  std::string userinfo;        // as written, without '@'
  std::string host;            // serialised host: lower-case ASCII domain, dotted IPv4, [IPv6] (util/ipv6_text)
  bool has_host = false;       // false for URLs without an authority (mailto:...)
  std::optional<std::uint16_t> port;  // explicit port; a scheme's default port is dropped
  std::string path;            // "/" at least for special schemes; dot segments resolved
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
  std::string href;            // the normalised URL text

  // The explicit port, else 80 for http and ws, 21 for ftp, 443 for every other scheme.
  std::uint16_t port_or_default() const;
  // True when the host is an IPv4 address (IPv6 hosts keep their brackets and are not).
  bool host_is_ipv4() const;
};

// Parses an absolute URL. Errors are short texts ("relative URL without a base",
// "invalid IPv4 address", "invalid international domain name", ...).
util::Result<Url> parse_url(std::string_view text);

// True for the schemes with browser host rules.
bool is_special_scheme(std::string_view scheme);

}  // namespace tavrix::core::net
