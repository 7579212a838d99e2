// The TUN gateway of an engine configuration: the first IPv4 address of its TUN inbound, without
// the prefix length. The service points the DNS of the physical interfaces at it.
//
// The first "tun" inbound decides: without an "address" array, or with a non-string element before
// an IPv4 one, there is no gateway; when it lists only IPv6 addresses the next "tun" inbound is
// looked at. Never fails: every problem answers nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrix::core::engine::tun {

std::optional<std::string> tun_gateway_of(const nlohmann::json& config);

// The same for a configuration file (unreadable or not JSON: nothing).
std::optional<std::string> extract_tun_gateway(const std::filesystem::path& config_path);

}  // namespace tavrix::core::engine::tun
