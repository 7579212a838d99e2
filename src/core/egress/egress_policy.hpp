// The egress policy of a TUN configuration: which way the engine's direct traffic leaves.
//   SystemDefault  the default IPv6 path works; nothing is pinned;
//   BoundSource    direct traffic is bound to the egress adapter and one of its IPv6 sources;
//   Ipv4Fallback   only IPv4 works; the engine's DNS is limited to IPv4.
// Policies are equal when their variant is, and for BoundSource their interface (byte for byte)
// and address (all 16 octets).
#pragma once

#include <optional>
#include <string>

#include "platform/default_egress.hpp"

namespace tavrix::core::egress {

struct EgressPolicy {
  enum class Kind { SystemDefault, BoundSource, Ipv4Fallback };
  Kind kind = Kind::SystemDefault;
  std::string interface;        // BoundSource only
  platform::Ipv6Bytes address{};  // BoundSource only

  static EgressPolicy system_default() { return {}; }
  static EgressPolicy ipv4_fallback() { return {Kind::Ipv4Fallback, {}, {}}; }
  static EgressPolicy bound_source(std::string interface, platform::Ipv6Bytes address) {
    return {Kind::BoundSource, std::move(interface), address};
  }

  friend bool operator==(const EgressPolicy& a, const EgressPolicy& b) {
    if (a.kind != b.kind) return false;
    return a.kind != Kind::BoundSource || (a.interface == b.interface && a.address == b.address);
  }
};

// The written form of log lines: "SystemDefault", "Ipv4Fallback",
// "BoundSource { interface: \"Ethernet\", address: 2001:db8::1 }".
std::string policy_text(const EgressPolicy& p);
// "None", or "Some(" + policy_text + ")".
std::string observation_text(const std::optional<EgressPolicy>& p);

}  // namespace tavrix::core::egress
