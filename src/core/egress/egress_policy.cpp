/*
 * Turns a policy, or one that may be absent, into log text; the optional form wraps the plain one.
 */
#include "core/egress/egress_policy.hpp"

#include "util/quoted.hpp"

namespace tavrix::core::egress {

std::string policy_text(const EgressPolicy& p) {
  switch (p.kind) {
    case EgressPolicy::Kind::SystemDefault: return "SystemDefault";
    case EgressPolicy::Kind::Ipv4Fallback: return "Ipv4Fallback";
    case EgressPolicy::Kind::BoundSource: break;
  }
  // Reached only for BoundSource: the interface name is quoted, the address is not.
  return "BoundSource { interface: " + util::debug_quoted(p.interface) +
         ", address: " + platform::ipv6_text(p.address) + " }";
}

std::string observation_text(const std::optional<EgressPolicy>& p) {
  return p ? "Some(" + policy_text(*p) + ")" : "None";
}

}  // namespace tavrix::core::egress
