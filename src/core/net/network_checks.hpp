// Captive-portal and connectivity checks and the engine's local proxy port. All answers fold
// failures into values (-1, the portal address, false); only unexpected statuses are logged, under
// velmo_sing_box_lib::commands::network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/net/endpoints.hpp"
#include "util/async.hpp"

namespace tavrix::core::net {

inline constexpr std::string_view kNetworkTarget = "velmo_sing_box_lib::commands::network";

// 0: the check page answered 200; 1: it answered 3xx (a portal redirects); -1: anything else.
util::Task<int> check_captive_portal_status(util::Runtime& runtime, const NetEndpoints& endpoints,
                                            const NetTimings& timings);

// The Location of the operator's captive address when it answers 3xx with a printable value,
// else that address itself.
util::Task<std::string> get_captive_redirect_url(util::Runtime& runtime, const NetEndpoints& endpoints,
                                                 const NetTimings& timings);

// True when the connectivity page answers 2xx through the HTTP proxy at 127.0.0.1:`proxy_port`.
util::Task<bool> ping_through_proxy(util::Runtime& runtime, const NetEndpoints& endpoints, const NetTimings& timings,
                                    std::uint16_t proxy_port);

// The listen_port of the first inbound of type and tag "mixed" with a port from 1 to 65535 in
// the engine configuration; 6789 when the file, the array or such an inbound is missing.
std::uint16_t read_proxy_port(const std::filesystem::path& config_json);

}  // namespace tavrix::core::net
