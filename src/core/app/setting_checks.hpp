// Values of settings.json that end up in the engine configuration, checked when a page stores
// them, so that no setting can make the engine refuse a configuration. The pages check the same
// forms before they store; this is the store's own refusal of anything else.
//
// - `direct_dns`: empty, or a form the configuration builder maps to an engine DNS server: an IP
//   address or host name with an optional ":port", or udp://, tcp://, tls://, quic:// (host and
//   optional port), https:// and h3:// (also with a path).
// - `custom_ruleset_reject|direct|proxy`: the stored rule text; every `ip_cidr` entry an IP
//   address or an address with a prefix length that fits its family.
// - `tun_stack_key`: empty, "system", "gvisor" or "mixed".
//
// Every other key is left alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrix::core {

bool is_ip_text(std::string_view text);
bool is_ip_or_range_text(std::string_view text);
bool is_direct_dns_text(std::string_view text);

// Why the value cannot be stored under the key, or nothing.
std::optional<std::string> setting_value_problem(const std::string& key, const nlohmann::ordered_json& value);

}  // namespace tavrix::core
