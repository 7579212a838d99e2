// What the TUN service agrees to run. The service runs as the system account, and its start
// arguments (a configuration file and a DNS gateway) come from an unprivileged caller, so every
// member of the configuration that would make the engine read, write or serve a file, start a
// program or open a control interface to the network is checked before the engine sees it.
// The application runs the same check before it starts the service, so that a refused
// configuration fails the TUN start with a text that names the member.
//
// Refused:
// - text larger than kServiceConfigLimit, not strict JSON, not an object, nested deeper than 200
//   levels, a member name that is not ASCII, or two members of one object whose names differ
//   only in letter case (the engine matches member names without regard to case, so the check
//   does the same);
// - members that name files or folders (`log.output`, `experimental.cache_file.path`, the
//   `path` of a rule set, of the GeoIP/geosite databases and of a "hosts" DNS server, every
//   `*_path` and `*_directory` member, `directory`, `external_ui`, the control API's
//   `cache_file`, `dhcp_lease_files`, `mesh_psk_file`) unless each is a relative path inside the
//   run folder (see is_run_folder_path); `process_path` and `process_path_regex` only match
//   connections and name nothing the engine opens;
// - members that start programs or fetch certificates (`executable_path`, `extra_args`, `torrc`,
//   `acme`, an "acme" certificate provider) and network namespaces (`netns`), whatever their value;
// - outbounds and endpoints of type "tor", any service (`services`), and a masquerade that serves
//   files;
// - a control interface (`experimental.clash_api.external_controller`,
//   `experimental.v2ray_api.listen`, `experimental.debug.listen`) bound to anything but a
//   loopback address;
// - a gateway argument other than the configuration's TUN gateway (the first IPv4 address of its
//   TUN inbound, core/engine/tun/gateway.hpp), or "-" when it has none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrix::core::tun {

inline constexpr std::size_t kServiceConfigLimit = 16u * 1024u * 1024u;

struct ConfigRefusal {
  std::string member;  // where, as "experimental.cache_file.path" or "outbounds[2].type"
  std::string reason;
  std::string text() const { return member.empty() ? reason : member + ": " + reason; }
};

// The whole check of a configuration's text and the gateway argument; nothing when it may run.
std::optional<ConfigRefusal> check_service_config(std::string_view text, std::string_view gateway);

// The check of a parsed configuration (member-name rules included) without the size and syntax
// rules of the text.
std::optional<ConfigRefusal> check_service_config_document(const nlohmann::json& config, std::string_view gateway);

// A path the engine may use inside the run folder: not empty, relative, made of components that
// are not "." or ".." and consist of letters, digits, '.', '_' and '-' only, none a Windows device
// name (CON, NUL, COM1, ...) or ending in '.'; '/' and '\' both separate components.
bool is_run_folder_path(std::string_view path);

// The configuration as the application hands it to the service: the engine's cache file is kept
// in the service's run folder under its own file name (the application's configurations name a
// file in the user's configuration folder, which the service must not write).
nlohmann::json to_service_form(const nlohmann::json& config);

}  // namespace tavrix::core::tun
