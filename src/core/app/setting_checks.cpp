/*
 * Checks a settings value by its key and gives the reason when it must not be stored. A DNS text
 * is taken apart from the outside in: blanks, scheme, path, then port, until a bare host is left
 * for the address and host name tests. Rule entries use the same address tests, with a prefix
 * limit that depends on the family.
 */
#include "core/app/setting_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

#include <boost/asio/ip/address.hpp>

#include "util/ipv4_text.hpp"

namespace tavrix::core {

namespace {

// A zone, as in fe80::1%eth0, is refused first because make_address_v6 would accept it.
bool is_ipv6_text(std::string_view text) {
  if (text.find('%') != std::string_view::npos || text.find(':') == std::string_view::npos) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

// False for empty text, so callers may read the first character or convert the number afterwards.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// 1..65535 without leading zeros.
bool is_port_text(std::string_view s) {
  // The length is checked before stoi, which throws on a number too large for int. Refusing a
  // leading zero also rules out port 0.
  return all_digits(s) && s.size() <= 5 && s[0] != '0' && std::stoi(std::string(s)) <= 65535;
}

bool is_host_name(std::string_view text) {
  std::string_view name = text;
  // One final dot is allowed and does not count towards the 253. A second one still fails: "a.."
  // becomes "a.", whose last label is empty.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253 || util::is_dotted_ipv4(name)) return false;
  std::string_view last;
  while (true) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-') return false;
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return !all_digits(last);  // a name ending in a number would read as a malformed address
}

struct Scheme {
  std::string_view name;
  bool path;
};
// The names are in lower case because the scheme is lowered before it is looked up.
constexpr std::array kSchemes = {Scheme{"udp", false}, Scheme{"tcp", false}, Scheme{"tls", false},
                                 Scheme{"quic", false}, Scheme{"https", true}, Scheme{"h3", true}};

std::string trimmed(std::string_view text) {
  auto b = text.find_first_not_of(" \t\r\n");
  // Without this return, substr would be given npos as its start and throw.
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

}  // namespace

bool is_ip_text(std::string_view text) { return util::is_dotted_ipv4(text) || is_ipv6_text(text); }

bool is_ip_or_range_text(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return is_ip_text(text);
  std::string_view address = text.substr(0, slash);
  std::string_view bits = text.substr(slash + 1);
  // Three digits at most keep stoi in range. A leading zero is refused unless it is the only
  // digit, so /0 passes and /08 does not.
  if (!all_digits(bits) || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return false;
  int n = std::stoi(std::string(bits));
  if (util::is_dotted_ipv4(address)) return n <= 32;
  if (is_ipv6_text(address)) return n <= 128;
  return false;
}

bool is_direct_dns_text(std::string_view raw) {
  std::string text = trimmed(raw);
  if (text.empty() || std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
    return false;
  std::string_view rest = text;
  bool path_allowed = false;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string scheme(rest.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    auto s = std::find_if(kSchemes.begin(), kSchemes.end(), [&](const Scheme& k) { return k.name == scheme; });
    if (s == kSchemes.end()) return false;
    path_allowed = s->path;
    rest.remove_prefix(sep + 3);
  }
  // The path is cut off before the port is looked for, so a colon in the path is not taken for a
  // port separator.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (!path_allowed) return false;
    static const std::regex kPath(R"(^/[A-Za-z0-9\-._~!$&'()*+,;=:@%/]*$)");
    if (!std::regex_match(std::string(rest.substr(slash)), kPath)) return false;
    rest = rest.substr(0, slash);
  }
  // An "@" may stand in a path, which is gone by now; here it would mean user information before
  // the host.
  if (rest.find_first_of("?#@") != std::string_view::npos) return false;
  std::string_view host = rest;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    // After the bracket comes either nothing or a colon with a port, as in [2001:db8::53]:443.
    if (!after.empty() && (after.front() != ':' || !is_port_text(after.substr(1)))) return false;
    return is_ipv6_text(host);
  }
  // A bare IPv6 address must be recognised before the split at the last colon. Otherwise
  // 2001:db8::53 would be read as host "2001:db8:" with port 53.
  if (!is_ipv6_text(rest)) {
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      if (!is_port_text(rest.substr(colon + 1))) return false;
      host = rest.substr(0, colon);
    }
  }
  return is_ip_text(host) || is_host_name(host);
}

std::optional<std::string> setting_value_problem(const std::string& key, const nlohmann::ordered_json& value) {
  if (key == "direct_dns") {
    // Only null and the truly empty string clear the setting. A string of blanks goes on to the
    // text check, is trimmed to nothing and refused.
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::nullopt;
    if (!value.is_string() || !is_direct_dns_text(value.get<std::string>()))
      return fmt::format("direct_dns: not a DNS server form the engine can use: {}", value.dump());
    return std::nullopt;
  }
  if (key == "tun_stack_key") {
    if (value.is_null()) return std::nullopt;
    static constexpr std::array kStacks = {"", "system", "gvisor", "mixed"};
    if (!value.is_string() ||
        std::find(kStacks.begin(), kStacks.end(), value.get<std::string>()) == kStacks.end())
      return fmt::format("tun_stack_key: not one of system, gvisor, mixed: {}", value.dump());
    return std::nullopt;
  }
  if (key == "custom_ruleset_reject" || key == "custom_ruleset_direct" || key == "custom_ruleset_proxy") {
    if (!value.is_string()) return std::nullopt;  // the builder reads anything else as empty
    // Parsing with exceptions off gives a discarded value for broken text, which is then let
    // through like a value that is not a string.
    auto set = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
    if (set.is_discarded() || !set.is_object()) return std::nullopt;
    auto list = set.find("ip_cidr");
    if (list == set.end() || !list->is_array()) return std::nullopt;
    // The first bad entry ends the check and is quoted in the reason; an empty list passes.
    for (const auto& entry : *list) {
      if (!entry.is_string() || !is_ip_or_range_text(entry.get<std::string>()))
        return fmt::format("{}: not an IP address or range: {}", key, entry.dump());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tavrix::core
