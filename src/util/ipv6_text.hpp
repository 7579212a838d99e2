// IPv6 addresses as text, written one way everywhere (URL hosts, digests of hosts, configuration
// files): the recommended form of RFC 5952 as URLs serialise it. Groups in lower-case hex without
// leading zeros; the first of the longest runs of two or more zero groups becomes "::" (a lone
// zero group stays "0"); an IPv4-mapped address keeps the hex form (::ffff:c000:201), as URLs
// write it, not the dotted one, unless the caller asks for the dotted form that RFC 5952 itself
// recommends for such addresses (::ffff:192.0.2.1).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tavrix::util {

enum class MappedIpv4 { Hex, Dotted };

std::string format_ipv6(const std::array<std::uint8_t, 16>& bytes, MappedIpv4 mapped = MappedIpv4::Hex);

}  // namespace tavrix::util
