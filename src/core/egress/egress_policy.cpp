#include "core/egress/egress_policy.hpp"

#include <cstdio>

namespace tavrix::core::egress {

namespace {

// A quoted string with backslash escapes for quotes, backslashes and control characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string policy_text(const EgressPolicy& p) {
  switch (p.kind) {
    case EgressPolicy::Kind::SystemDefault: return "SystemDefault";
    case EgressPolicy::Kind::Ipv4Fallback: return "Ipv4Fallback";
    case EgressPolicy::Kind::BoundSource: break;
  }
  return "BoundSource { interface: " + quoted(p.interface) +
         ", address: " + platform::ipv6_text(p.address) + " }";
}

std::string observation_text(const std::optional<EgressPolicy>& p) {
  return p ? "Some(" + policy_text(*p) + ")" : "None";
}

}  // namespace tavrix::core::egress
