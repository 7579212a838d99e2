// The engine configuration patched for an egress policy. Pure: it reads and writes no file,
// logs nothing and never changes its input.
//
// Only a TUN configuration (an inbound object whose "type" is "tun") that does not pin
// "route"."default_interface" itself is patched:
//   BoundSource   every plain direct outbound gets "bind_interface" and "inet6_bind_address";
//   Ipv4Fallback  when a plain direct outbound exists, "dns"."strategy" becomes "ipv4_only";
//   SystemDefault nothing changes.
// A plain direct outbound is an object with "type" "direct" and none of "bind_interface",
// "inet4_bind_address", "inet6_bind_address", "network_strategy", "network_type" (null counts
// as present). A patched result fed back is returned unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include "core/egress/egress_policy.hpp"
#include "util/result.hpp"

namespace tavrix::core::egress {

bool is_plain_direct_outbound(const nlohmann::json& outbound);

// Error: "configuration must be a JSON object". Under Ipv4Fallback a "dns" that is neither an
// object nor null is left as it is (the configuration comes back unchanged).
util::Result<nlohmann::json> patch_config_for_egress(const nlohmann::json& config, const EgressPolicy& policy);

// The TUN interface names of a configuration: the "interface_name" of every inbound whose "type"
// is exactly "tun" and whose name is a string, in order. Anything else gives an empty list.
std::vector<std::string> collect_tun_interface_names(const nlohmann::json& config);

// Equality that is strict about numbers: an unsigned, a signed and a floating number never equal
// each other even with the same value. Object members compare by key, arrays in order.
bool json_strictly_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace tavrix::core::egress
