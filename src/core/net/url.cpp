/*
 * Turns URL text into a Url in one pass. parse_url cleans the text, lets Boost.URL check the
 * syntax and classify the host, then cuts host, port and path out of the cleaned text itself. The
 * host of a special scheme is percent-decoded, converted to ASCII and, when its last label is a
 * number, read as IPv4; the order matters, since each step works on the result of the one before.
 * href is assembled last from the finished fields. The first failing step ends the parse with its
 * error text.
 */
#include "core/net/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <idn2.h>

#include "util/ipv6_text.hpp"

namespace tavrix::core::net {
namespace {

namespace urls = boost::urls;

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Trimming comes before encoding, since a space at either end would otherwise become %20 and stay
// in the URL. Inside the text a space does become %20: "not a url" turns into "not%20a%20url". A
// "%" passes through unchanged, so escapes already written are not encoded twice.
std::string preprocess(std::string_view in) {
  while (!in.empty() && is_c0_or_space(in.front())) in.remove_prefix(1);
  while (!in.empty() && is_c0_or_space(in.back())) in.remove_suffix(1);
  // Tab and newlines are dropped; bytes that a URL cannot hold literally are percent-encoded
  // (UTF-8 in a host is decoded again by the host rules).
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (b >= 0x80 || b <= 0x20 || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
        c == '|' || c == '^' || b == 0x7F) {
      out += fmt::format("%{:02X}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Gives 0 to 15 for a hex digit of either case and -1 for other characters; callers test for the
// negative value before they calculate with it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both look-aheads inside the view. A "%" without two hex digits after it, as
    // in "%zz" or a final "%4", is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for negative values other than EOF, and a
  // UTF-8 byte can be a negative char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Applied to the finished ASCII host. Since "%" is in the list, a host that still holds an escape
// after its one decoding is refused: "%2541" decodes to "%41" and fails here.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One part of an IPv4 number form: decimal, 0x-hex or 0-octal. Nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero, which is why "example.0x" ends in a number. A lone "0" does not
  // come this way: it is too short for either prefix and is read as decimal.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    const int d = hex_value(c);
    // hex_value accepts a to f in any base, so the digit is checked against the base too: "09"
    // fails as octal and "1a" as decimal.
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: already out of range
  }
  return v;
}

// The result has at least one part, so callers may use back() unchecked: "" gives one empty part
// and "a.b." gives "a", "b" and "". The parts are views into s, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// True when the last label (after dropping one trailing empty label) is a number, which makes the
// host an IPv4 address or an error.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits alone are enough, even when they are not valid octal. A last label "09" thus sends the
  // host to parse_ipv4, which reports an error, instead of letting it pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

util::Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return util::error("invalid IPv4 address");
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return util::error("invalid IPv4 address");
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return util::error("invalid IPv4 address");
  }
  // With n parts the last may use 5 - n bytes: a single number must stay below 2^32, the fourth of
  // four below 256. The check for more than four parts above keeps the shift at 8 or more.
  const std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return util::error("invalid IPv4 address");
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// A plain ASCII name is just lower-cased. A name with non-ASCII characters or an "xn--" label goes
// through libidn2, which also refuses punycode that is not valid.
util::Result<std::string> domain_to_ascii(const std::string& decoded) {
  const bool ascii = std::all_of(decoded.begin(), decoded.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = ascii_lower(decoded);
  bool has_ace = false;
  for (auto label : split_dots(lowered)) {
    if (label.substr(0, 4) == "xn--") has_ace = true;
  }
  std::string result;
  if (ascii && !has_ace) {
    result = std::move(lowered);
  } else {
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return util::error("invalid international domain name");
    result = ascii_lower(out);
    idn2_free(out);
  }
  if (result.empty()) return util::error("empty host");
  // Checked on the result rather than on the text as written, so a character that came in through
  // decoding, such as a "/" from "%2F", is refused as well.
  for (char c : result) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return util::error("invalid domain character");
  }
  return result;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The path is never percent-decoded, so the encoded spellings of a dot have to be recognised as
// they stand.
bool single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// "C:" or "c|" as the first segment of a file URL, which ".." never removes.
bool drive_letter_segment(std::string_view s) {
  return s.size() == 2 && std::isalpha(static_cast<unsigned char>(s[0])) != 0 && (s[1] == ':' || s[1] == '|');
}

// A path that begins with "/" with its dot segments resolved the way browsers do: "." and ".."
// (also written %2e, in either case) are dropped, and ".." drops the segment before it, never
// climbing above the root. A dot segment at the end leaves the path ending in "/".
std::string resolve_dot_segments(std::string_view path, bool file_scheme) {
  std::vector<std::string_view> segments;
  // Skips the leading "/", which the caller has checked for.
  std::size_t pos = 1;
  while (true) {
    const std::size_t slash = path.find('/', pos);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = path.substr(pos, last ? std::string_view::npos : slash - pos);
    if (double_dot_segment(segment)) {
      // At the root there is nothing to pop and ".." just disappears. In a file URL a drive letter
      // in first place stays: "/C:/../x" gives "/C:/x".
      if (!segments.empty() && !(file_scheme && segments.size() == 1 && drive_letter_segment(segments[0])))
        segments.pop_back();
      // The empty segment is written as a closing "/", so "/a/b/.." gives "/a/" and not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot_segment(segment)) {
      if (last) segments.emplace_back();
    } else {
      // Empty segments are kept and count for "..": "/a//../b" holds "a" and "" when the dots are
      // met, loses the empty one and becomes "/a/b".
      segments.push_back(segment);
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string out;
  out.reserve(path.size());
  for (auto segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return 443;
}

// Expects a host that parse_url has normalised, where short forms such as "0x7f.1" are already
// four decimal parts. The digit test turns away four-label names like "a.b.c.d".
bool Url::host_is_ipv4() const {
  if (host.empty()) return false;
  auto parts = split_dots(host);
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  return true;
}

util::Result<Url> parse_url(std::string_view text) {
  // The parsed view and the pieces cut below point into this string, so it has to live until the
  // Url has copied what it keeps.
  const std::string input = preprocess(text);
  auto parsed = urls::parse_uri(input);
  if (!parsed) {
    // Chooses the error text. The text has a scheme when it starts with a letter and a colon comes
    // before "/", "?" and "#"; if none of these occurs, npos is greater than any colon position
    // and the test still holds.
    const auto colon = input.find(':');
    const bool has_scheme = colon != std::string::npos && colon > 0 &&
                            std::isalpha(static_cast<unsigned char>(input[0])) != 0 &&
                            input.find_first_of("/?#") > colon;
    return util::error(has_scheme ? "invalid URL syntax" : "relative URL without a base");
  }
  const urls::url_view v = *parsed;
  Url u;
  u.scheme = ascii_lower(v.scheme());
  const bool special = is_special_scheme(u.scheme);

  // The authority and the path are split here rather than taken from the parser, which cuts a
  // host such as 1.2.3.4.5 after its first four numbers and hands the rest to the path.
  std::string_view rest = std::string_view(input).substr(v.scheme().size() + 1);
  // Query and fragment are cut off first, so that a "/", "@" or ":" inside them cannot be taken
  // for part of the authority. std::min turns npos into the full length.
  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  rest = rest.substr(0, path_end);
  if (v.has_authority()) {
    rest.remove_prefix(2);  // "//"
    const std::size_t auth_end = std::min(rest.find('/'), rest.size());
    std::string_view authority = rest.substr(0, auth_end);
    rest.remove_prefix(auth_end);
    u.has_host = true;
    // Userinfo has to go before the port is looked for, because "user:pw@host" has a colon of its
    // own.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view port_text;
    // A colon starts the port when it comes after the closing bracket: "[::1]:80" has a port,
    // while the last colon of "[::1]" belongs to the address.
    const auto colon = authority.rfind(':');
    const auto bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      port_text = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    if (v.host_type() == urls::host_type::ipv6) {
      // Written anew from the address bytes, so that different spellings of one address give the
      // same host text.
      u.host = "[" + util::format_ipv6(v.host_ipv6_address().to_bytes()) + "]";
    } else if (v.host_type() == urls::host_type::ipvfuture) {
      return util::error("invalid IPv6 address");
    } else if (!special) {
      u.host = std::string(authority);
    } else if (authority.empty()) {
      if (u.scheme != "file") return util::error("empty host");
    } else {
      auto ascii = domain_to_ascii(percent_decode(authority));
      if (!ascii) return util::error(ascii.error());
      if (ends_in_number(*ascii)) {
        auto ip = parse_ipv4(*ascii);
        if (!ip) return util::error(ip.error());
        u.host = std::move(*ip);
      } else {
        u.host = std::move(*ascii);
      }
    }
    if (!port_text.empty()) {
      std::uint32_t n = 0;
      for (char c : port_text) {
        if (c < '0' || c > '9') return util::error("invalid port number");
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) return util::error("invalid port number");
      }
      // An empty optional is unequal to any number, so a scheme without a default port keeps the
      // one given.
      if (n != default_port(u.scheme)) u.port = static_cast<std::uint16_t>(n);
    }
  }

  u.path = std::string(rest);
  if (special && u.path.empty()) u.path = "/";
  // Only an opaque path (mailto:...) keeps its dots.
  if (u.path.starts_with('/')) u.path = resolve_dot_segments(u.path, u.scheme == "file");
  if (v.has_query()) u.query = std::string(v.encoded_query());
  if (v.has_fragment()) u.fragment = std::string(v.encoded_fragment());

  std::string href = u.scheme + ":";
  if (u.has_host) {
    href += "//";
    if (!u.userinfo.empty()) href += u.userinfo + "@";
    href += u.host;
    if (u.port) href += fmt::format(":{}", *u.port);
  }
  href += u.path;
  if (u.query) href += "?" + *u.query;
  if (u.fragment) href += "#" + *u.fragment;
  u.href = std::move(href);
  return u;
}

}  // namespace tavrix::core::net
