/*
 * Reads, sets and clears the system proxy through the platform interface. Reading turns the stored
 * server text into one host and port, trying a strict URL reading first and a looser split at the
 * last colon second. Writing turns a record into connection options and applies them to the
 * default connection, then to the dial-up entries. The set and unset entry points add log lines
 * and events for the front end, while the shutdown path only logs and acts only if the engine ran
 * in SystemProxy mode.
 */
#include "core/engine/sysproxy/sysproxy.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "core/commands/bodies.hpp"
#include "core/engine/sysproxy/backend_log.hpp"
#include "util/log.hpp"

namespace tavrix::core::sysproxy {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: passing a negative char to std::tolower is undefined
  // behaviour.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Empty pieces are kept, so "a;;b" gives three and an empty text gives one. The result is
// therefore never empty, which parse_proxy_server relies on when it calls front().
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Decimal port with an optional leading "+"; digits only, at most 65535.
std::optional<std::uint16_t> parse_port_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next one and can't exceed 655359.
    // A long run of digits is refused before it could wrap around.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// "http://" + text read as a URL: the host (lower-cased) and the port written in it (0 when
// none). Nothing when that is not a URL with a host.
std::optional<HostPort> parse_as_http_url(std::string_view text) {
  const auto end = text.find_first_of("/?#\\");
  std::string_view authority = text.substr(0, end);
  // Drops a user part: "user:pw@host:80" leaves "host:80". Without this the first colon would
  // split inside the user part.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 address contains colons itself, so its end is found by the bracket. "[::1]:8080" gives
  // host "[::1]", brackets kept, and port 8080.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    // The split is at the first colon. "a:b:1" leaves "b:1" as the port, which is refused, and
    // parse_host_and_port then splits at the last colon into "a:b" and 1.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return std::nullopt;
  if (host.front() != '[') {
    for (char c : host) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
        return std::nullopt;
    }
  }
  std::uint16_t port = 0;
  // A colon with nothing after it, as in "host:", counts as no port and gives 0.
  if (has_port && !port_text.empty()) {
    if (port_text.front() == '+') return std::nullopt;  // a URL port is digits only
    auto p = parse_port_number(port_text);
    if (!p) return std::nullopt;
    port = *p;
  }
  return HostPort{lower(host), port};
}

// What the URL reading refuses still gets an answer here, so the call can't fail. "Host:+80" is
// refused there for the plus sign but gives "Host" and 80 here, with its case kept. If the last
// colon isn't followed by a valid port, the whole text becomes the host with port 0.
HostPort parse_host_and_port(std::string_view text) {
  if (auto url = parse_as_http_url(text); url) return *url;
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    if (auto port = parse_port_number(text.substr(colon + 1)); port)
      return HostPort{std::string(text.substr(0, colon)), *port};
  }
  return HostPort{std::string(text), 0};
}

// A disabled record yields the direct flag alone. Its host, port and bypass list are not passed
// on.
platform::ConnectionProxyWrite write_for(const Sysproxy& record) {
  platform::ConnectionProxyWrite w;
  if (record.enable) {
    w.flags = platform::kProxyTypeDirect | platform::kProxyTypeProxy;
    w.proxy_server = fmt::format("{}:{}", record.host, record.port);
    w.bypass_list = record.bypass;
  } else {
    w.flags = platform::kProxyTypeDirect;
  }
  return w;
}

// The write comes first so that the announcement and refresh concern settings already stored. The
// first failure ends the sequence, and an earlier write is not undone.
util::Status apply(platform::SystemProxy& system, const platform::ConnectionName& connection,
                   const platform::ConnectionProxyWrite& options) {
  if (auto s = system.write_connection_options(connection, options); !s) return s;
  if (auto s = system.announce_settings_changed(); !s) return s;
  return system.refresh();
}

std::string mode_name(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::SystemProxy: return "SystemProxy";
    case ProxyMode::ManualProxy: return "ManualProxy";
    case ProxyMode::TunProxy: return "TunProxy";
  }
  return "?";
}

}  // namespace

HostPort parse_proxy_server(std::string_view server) {
  if (server.empty()) return {};
  if (server.find('=') == std::string_view::npos) return parse_host_and_port(server);

  const auto pieces = split(server, ';');
  // The first piece is used when none is for http: "https=a:1;socks=b:2" gives host "a" and port
  // 1.
  std::string_view chosen = pieces.front();
  for (auto piece : pieces) {
    const auto t = lower(trim(piece));
    // The equals sign is part of the match, so "https=" doesn't count as http. Case and
    // surrounding spaces are ignored.
    if (t.size() >= 5 && t.compare(0, 5, "http=") == 0) {
      chosen = piece;
      break;
    }
  }
  const auto eq = chosen.find('=');
  if (eq == std::string_view::npos) return parse_host_and_port({});
  auto value = chosen.substr(eq + 1);
  return parse_host_and_port(value.substr(0, value.find('=')));
}

// Host and port are filled in even when the proxy flag is off, so callers must look at enable to
// know whether the proxy is in use.
util::Result<Sysproxy> get_system_proxy(platform::SystemProxy& system) {
  auto lan = system.read_lan_settings();
  if (!lan) return util::error(lan.error());
  auto hp = parse_proxy_server(lan->proxy_server);
  return Sysproxy{(lan->flags & platform::kProxyTypeProxy) != 0, std::move(hp.host), hp.port,
                  std::move(lan->bypass_list)};
}

// The empty name stands for the default connection, which is written first. If the dial-up entries
// can't be listed, that is only logged and the call succeeds. A failed write to one entry ends the
// loop with an error, and connections already written keep the new options.
util::Status set_system_proxy(platform::SystemProxy& system, const Sysproxy& record) {
  const auto options = write_for(record);
  if (auto s = apply(system, std::nullopt, options); !s) return s;

  auto entries = system.dial_up_entries();
  if (!entries) {
    util::log::warn(kLibraryTarget, "{}", entries.error());
    return {};
  }
  for (const auto& name : *entries) {
    if (auto s = apply(system, name, options); !s) return s;
  }
  return {};
}

util::Status set_local_system_proxy(platform::SystemProxy& system, std::uint16_t port,
                                    std::string_view bypass) {
  return set_system_proxy(system, Sysproxy{true, std::string(kLocalHost), port, std::string(bypass)});
}

// A failed read returns before anything is written, and the prefix of the error tells which of the
// two steps failed.
util::Status unset_system_proxy(platform::SystemProxy& system) {
  auto current = get_system_proxy(system);
  if (!current) return util::error(fmt::format("Sysproxy::get_system_proxy failed: {}", current.error()));
  current->enable = false;
  if (auto s = set_system_proxy(system, *current); !s)
    return util::error(fmt::format("Sysproxy::set_system_proxy failed: {}", s.error()));
  return {};
}

util::Status set_proxy(platform::SystemProxy& system, EventSink& events, std::uint16_t port) {
  emit_backend_log(events, BackendLogCode::Info,
                   fmt::format("Start set system proxy: {}:{}", kLocalHost, port));
  // A failure is only returned, without an error event, so reporting it is left to the caller.
  // unset_proxy differs here and sends one itself.
  if (auto s = set_local_system_proxy(system, port, kLocalProxyBypass); !s) return s;
  util::log::info(kSysproxyTarget, "Proxy set to {}:{}", kLocalHost, port);
  return {};
}

util::Status unset_proxy(platform::SystemProxy& system, EventSink& events) {
  emit_backend_log(events, BackendLogCode::Info, "Start unset system proxy");
  if (auto s = unset_system_proxy(system); !s) {
    auto text = fmt::format("clear system proxy failed: {}", s.error());
    emit_backend_log(events, BackendLogCode::Error, text);
    return util::error(std::move(text));
  }
  emit_backend_log(events, BackendLogCode::Info, "System proxy unset successfully");
  util::log::info(kSysproxyTarget, "Proxy unset");
  return {};
}

void cleanup_system_proxy_on_shutdown(platform::SystemProxy& system,
                                      std::optional<ProxyMode> recorded_mode) {
  // An empty mode compares unequal and is skipped like the other modes, so a proxy the engine
  // didn't set is left alone. With no return value, a failure here shows only in the log.
  if (recorded_mode == ProxyMode::SystemProxy) {
    if (auto s = unset_system_proxy(system); !s)
      util::log::error(kEngineTarget, "Failed to unset system proxy during shutdown: {}", s.error());
    else
      util::log::info(kEngineTarget, "System proxy unset during shutdown");
    return;
  }
  util::log::info(kEngineTarget, "Skipping system proxy cleanup on shutdown; engine mode {} did not set it",
                  recorded_mode ? fmt::format("Some({})", mode_name(*recorded_mode)) : std::string("None"));
}

}  // namespace tavrix::core::sysproxy
