/*
 * Turns the text of an HTTP/1.x request head into a method, target, version and header list, and
 * takes authorities and request targets apart. Parsing is strict: a head that breaks a rule gives
 * nullopt rather than a partly filled result. The results own their strings, so a caller may
 * discard the input buffer afterwards. Header lookups go through iequals, while query lookups
 * compare exactly.
 */
#include "http_head.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "behaviour.hpp"

namespace tavrix::standin {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty string is no token, so a header line starting with a colon is refused, as is one with a
// space before the colon.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Plus signs become spaces before percent decoding, so an encoded plus (%2B) survives as a plus.
std::string form_decode(std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return percent_decode(plus);
}

}  // namespace

// The characters are taken as unsigned char because std::tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::optional<std::string> HttpRequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// The default depends on the version: without a Connection header, 1.1 stays open and 1.0 closes.
bool HttpRequestHead::keep_alive() const {
  auto conn = header("Connection");
  if (version == "HTTP/1.0") return conn && iequals(*conn, "keep-alive");
  return !(conn && iequals(*conn, "close"));
}

std::optional<HttpRequestHead> parse_request_head(std::string_view text) {
  HttpRequestHead head;
  auto line_end = text.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, line_end);
  // The first and last spaces delimit the target. In "GET /a HTTP/1.1" they sit at 3 and 6,
  // leaving "/a"; any further space ends up inside the target and is refused below.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.version = std::string(line.substr(sp2 + 1));
  if (!is_token(head.method) || head.target.empty() || head.target.find(' ') != std::string::npos ||
      (head.version != "HTTP/1.1" && head.version != "HTTP/1.0"))
    return std::nullopt;
  std::size_t pos = line_end + 2;
  while (pos < text.size()) {
    auto end = text.find("\r\n", pos);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view field = text.substr(pos, end - pos);
    pos = end + 2;
    // Only the empty line ends a head successfully; text that runs out before it gives nullopt.
    if (field.empty()) return head;
    auto colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return std::nullopt;
    std::string_view value = trim(field.substr(colon + 1));
    // The CRLF pair was consumed as the line end, so this catches a lone CR or LF, which would
    // otherwise be copied into a forwarded head.
    if (value.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    head.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view authority) {
  // The last colon separates the port: "[::1]:9090" gives "::1" and 9090, while "::1:80" is
  // refused because an IPv6 host needs brackets.
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  std::string_view port_text = authority.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end pointer check refuses trailing text such as "80x"; 70000 parses as unsigned and fails
  // the range check before the narrowing cast.
  if (host.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return std::nullopt;
  return std::make_pair(std::string(host), static_cast<std::uint16_t>(port));
}

// A key given without "=" yields an empty string, which differs from the nullopt of an absent key;
// the first duplicate wins.
std::optional<std::string> UrlTarget::query_value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Splitting comes before decoding, so an encoded slash stays within its segment.
// "/a%2Fb//c?x=1+2&y" gives the segments "a/b" and "c", then x as "1 2" and y as empty.
UrlTarget split_target(std::string_view target) {
  UrlTarget out;
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::size_t pos = 0;
  // A trailing slash leaves pos equal to the size, which substr accepts; the empty segment is
  // dropped.
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!seg.empty()) out.segments.push_back(percent_decode(seg));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  for (const auto& s : out.segments) out.path += "/" + s;
  if (out.path.empty()) out.path.assign(1, '/');
  while (!query.empty()) {
    std::string_view item = query.substr(0, query.find('&'));
    query = item.size() < query.size() ? query.substr(item.size() + 1) : std::string_view();
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.query.emplace_back(form_decode(item), std::string());
    } else {
      out.query.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
    }
  }
  return out;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

}  // namespace tavrix::standin
