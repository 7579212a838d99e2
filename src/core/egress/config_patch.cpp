/*
 * Works out the engine configuration for a policy by copying the input and editing only the copy.
 * A chain of early returns hands back that copy unedited when the policy has nothing to do, so a
 * caller can detect "no change" by comparing input and result. The remaining functions read TUN
 * names from the same structure and compare two configurations strictly; malformed parts are
 * skipped rather than reported, except a root that is not an object.
 */
#include "core/egress/config_patch.hpp"

namespace tavrix::core::egress {

using nlohmann::json;

namespace {

// False for a missing key or a value that is not a string; the type is tested first because
// get_ref throws on a mismatch. The comparison is case-sensitive.
bool is_string_equal(const json& object, const char* key, const char* value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool has_tun_inbound(const json& config) {
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return false;
  for (const auto& in : *inbounds) {
    if (in.is_object() && is_string_equal(in, "type", "tun")) return true;
  }
  return false;
}

}  // namespace

// Only the presence of a key counts, not its value. Patching adds two of these keys, so a patched
// outbound is no longer plain and a second pass skips it.
bool is_plain_direct_outbound(const json& outbound) {
  if (!outbound.is_object() || !is_string_equal(outbound, "type", "direct")) return false;
  for (const char* key : {"bind_interface", "inet4_bind_address", "inet6_bind_address", "network_strategy",
                          "network_type"}) {
    if (outbound.contains(key)) return false;
  }
  return true;
}

util::Result<json> patch_config_for_egress(const json& config, const EgressPolicy& policy) {
  if (!config.is_object()) return util::error("configuration must be a JSON object");
  json copy = config;
  if (!has_tun_inbound(config)) return copy;
  if (policy.kind == EgressPolicy::Kind::SystemDefault) return copy;
  // A null "default_interface" also counts as pinned, because contains looks only at the key. A
  // "route" that is not an object does not stop the patch.
  if (auto route = config.find("route"); route != config.end() && route->is_object() &&
                                         route->contains("default_interface"))
    return copy;
  auto outbounds = copy.find("outbounds");
  if (outbounds == copy.end() || !outbounds->is_array()) return copy;

  if (policy.kind == EgressPolicy::Kind::BoundSource) {
    const std::string address = platform::ipv6_text(policy.address);
    for (auto& out : *outbounds) {
      if (!is_plain_direct_outbound(out)) continue;
      out["bind_interface"] = policy.interface;
      out["inet6_bind_address"] = address;
    }
    return copy;
  }

  // Ipv4Fallback
  bool any_plain = false;
  for (const auto& out : *outbounds) any_plain = any_plain || is_plain_direct_outbound(out);
  // With no plain direct outbound the DNS part stays as it is too.
  if (!any_plain) return copy;
  auto dns = copy.find("dns");
  // A missing or null "dns" becomes a new object with just the strategy; an existing object keeps
  // its other members, such as its servers.
  if (dns == copy.end() || dns->is_null()) {
    copy["dns"] = json::object({{"strategy", "ipv4_only"}});
  } else if (dns->is_object()) {
    (*dns)["strategy"] = "ipv4_only";
  }
  // A "dns" of another kind cannot take a strategy; the engine stays startable with it as it is.
  return copy;
}

// Duplicates are kept: two TUN inbounds named "a" give "a" twice.
std::vector<std::string> collect_tun_interface_names(const json& config) {
  std::vector<std::string> names;
  if (!config.is_object()) return names;
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return names;
  for (const auto& in : *inbounds) {
    if (!in.is_object() || !is_string_equal(in, "type", "tun")) continue;
    auto name = in.find("interface_name");
    if (name != in.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

// The library's own == finds 1 and 1.0 equal, so the types are compared first, at every level of
// nesting.
bool json_strictly_equal(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_strictly_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      // Keys are unique, so equal sizes and every key of one found in the other mean the same set
      // of keys.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_strictly_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;  // same type: plain value equality
  }
}

}  // namespace tavrix::core::egress
