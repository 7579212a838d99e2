// The system proxy as the engine uses it, in three layers over platform::SystemProxy:
//
//  1. The record of one connection's proxy settings (`Sysproxy`) and its two operations,
//     `get_system_proxy` (the LAN settings) and `set_system_proxy` (the LAN settings and every
//     phone-book entry). Log target "tavrix_sysproxy::windows".
//  2. The application's functions `set_local_system_proxy` and `unset_system_proxy`.
//  3. The engine-facing operations `set_proxy`, `unset_proxy` (log target
//     "velmo_sing_box_lib::engine::common::sysproxy"), which report to the front end through
//     "backend-log", and `cleanup_system_proxy_on_shutdown` (log target
//     "velmo_sing_box_lib::engine"), the last-chance clean-up at exit and session end.
//
// None of these keeps state or takes a lock of its own: the only state is the user's settings
// behind the platform interface. They may run on any thread; the engine serialises its own calls.
// Error texts are the messages the front end sees, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "platform/system_proxy.hpp"
#include "util/result.hpp"

namespace tavrix::core {

enum class ProxyMode;  // core/commands/bodies.hpp

namespace sysproxy {

// The bypass list the application writes: loopback, 192.168/16, 10/8, each of the sixteen
// 172.16/12 second octets, and "<local>" (host names without a dot).
inline constexpr std::string_view kLocalProxyBypass =
    "localhost;127.*;192.168.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;"
    "172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "<local>";
inline constexpr std::string_view kLocalHost = "127.0.0.1";

inline constexpr std::string_view kLibraryTarget = "tavrix_sysproxy::windows";
inline constexpr std::string_view kSysproxyTarget = "velmo_sing_box_lib::engine::common::sysproxy";
inline constexpr std::string_view kEngineTarget = "velmo_sing_box_lib::engine";

// The proxy settings of one connection.
struct Sysproxy {
  bool enable = false;  // the proxy bit of the connection's flags
  std::string host;
  std::uint16_t port = 0;
  std::string bypass;  // entries separated by ";"

  bool operator==(const Sysproxy&) const = default;
};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const HostPort&) const = default;
};

// The host and port of a stored proxy-server text: "host:port", or per-scheme entries
// "http=host:port;https=host:port" of which the http one (else the first) is taken.
HostPort parse_proxy_server(std::string_view server);

// --- layer 1 ---------------------------------------------------------------------------------

// Reads the LAN settings.
util::Result<Sysproxy> get_system_proxy(platform::SystemProxy& system);

// Writes the record to the LAN settings and then to every phone-book entry; each write is
// followed by the settings-changed notice and a refresh. Enabled: flags direct|proxy, the server
// "host:port" and the bypass list. Disabled: the flags (direct) only; the stored server and
// bypass texts stay. The first failure ends the call (LAN first: no entry is then written); a
// phone book that cannot be listed is a logged warning, not a failure.
util::Status set_system_proxy(platform::SystemProxy& system, const Sysproxy& record);

// --- layer 2 ---------------------------------------------------------------------------------

// Points the system proxy at 127.0.0.1:port with that bypass list. Fails with the library's
// error text unchanged.
util::Status set_local_system_proxy(platform::SystemProxy& system, std::uint16_t port,
                                    std::string_view bypass);

// Reads the LAN settings and writes them back with the proxy switched off. Fails with
// "Sysproxy::get_system_proxy failed: {}" (nothing written) or "Sysproxy::set_system_proxy
// failed: {}".
util::Status unset_system_proxy(platform::SystemProxy& system);

// --- layer 3 ---------------------------------------------------------------------------------

// Points the system proxy at the local inbound on `port` (the engine passes read_proxy_port).
// Emits "backend-log" [0, "Start set system proxy: 127.0.0.1:{port}"] first. A failure is
// returned unchanged, with no log line or event of its own: the caller reports it.
util::Status set_proxy(platform::SystemProxy& system, EventSink& events, std::uint16_t port);

// Clears the system proxy, reporting start, success or failure through "backend-log". Fails with
// "clear system proxy failed: {}".
util::Status unset_proxy(platform::SystemProxy& system, EventSink& events);

// Clears the system proxy at exit or session end when the engine recorded in this process (the
// mode the caller copied from the process record) ran in SystemProxy mode; otherwise leaves it
// alone. Never fails outward: the outcome is a log line, and no event is sent.
void cleanup_system_proxy_on_shutdown(platform::SystemProxy& system,
                                      std::optional<ProxyMode> recorded_mode);

}  // namespace sysproxy
}  // namespace tavrix::core
