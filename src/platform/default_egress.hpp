// The default egress: the adapter that carries the system's default route apart from the
// engine's own TUN adapter, with its interface indexes, the IPv6 addresses it can use as source
// addresses and a fingerprint text that changes whenever the egress changes.
//
// The system is read as three tables (adapters, routes, IPv6 unicast addresses) through an
// EgressTables reader, one per OS: Windows' IP Helper tables, Linux's rtnetlink dumps. The choice
// over the tables (select_default_egress) is the same code on every system, so it is tested with
// tables written by hand.
//
// Linux has no interface LUID: its reader gives the interface index as the LUID, so a Linux
// fingerprint begins with the index.
//
// Thread-safety: a reader keeps no state; any thread may call it, several at once. Calls block
// briefly (one system query each).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tavrix::platform {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// An IPv4 or IPv6 address; an IPv4 address sits in the first four octets.
struct IpAddress {
  bool v6 = false;
  Ipv6Bytes bytes{};
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct AdapterRow {
  std::optional<std::string> friendly_name;  // absent: the system's name is not valid UTF-16
  std::optional<std::string> description;    // absent: not valid UTF-16 (counts as empty)
  bool up = false;                           // operational status "up"
  std::uint64_t luid = 0;
  std::uint32_t if_index = 0;
  std::uint32_t ipv6_if_index = 0;
  std::uint32_t ipv4_metric = 0;
  std::uint32_t ipv6_metric = 0;
};

struct RouteRow {
  std::uint64_t interface_luid = 0;
  bool destination_v6 = false;  // family of the destination prefix
  std::uint8_t prefix_length = 0;
  IpAddress next_hop;
  std::uint32_t metric = 0;
};

constexpr std::uint32_t kDadStatePreferred = 4;

struct UnicastRow {
  Ipv6Bytes address{};
  std::uint64_t interface_luid = 0;
  std::uint32_t preferred_lifetime = 0;  // seconds; 0xFFFFFFFF = infinite
  bool skip_as_source = false;
  std::uint32_t dad_state = 0;  // 4 = preferred (Windows' NL_DAD_STATE numbering)
};

class EgressTables {
 public:
  virtual ~EgressTables() = default;
  // Adapters in the system's order. Windows errors: "adapter enumeration changed repeatedly",
  // "adapter enumeration failed: <code>".
  virtual util::Result<std::vector<AdapterRow>> adapters() = 0;
  // Routes of both families in the system's order (Linux: the main table's unicast routes).
  virtual util::Result<std::vector<RouteRow>> routes() = 0;
  // The IPv6 unicast addresses of every interface.
  virtual util::Result<std::vector<UnicastRow>> ipv6_addresses() = 0;
};

std::unique_ptr<EgressTables> make_egress_tables();

struct DefaultEgress {
  std::string name;
  std::vector<Ipv6Bytes> ipv6_sources;  // ascending, no duplicates
  std::string fingerprint;
  std::uint32_t if_index = 0;
  std::uint32_t ipv6_if_index = 0;
  friend bool operator==(const DefaultEgress&, const DefaultEgress&) = default;
};

// Chooses the default egress from the tables; adapters named in tun_names (exact match) or whose
// description contains "sing-box" in any letter case are the engine's own and never chosen.
// Errors: the reader's texts, "invalid utf-16: lone surrogate found", "no default egress
// interface".
util::Result<DefaultEgress> select_default_egress(EgressTables& tables,
                                                  const std::vector<std::string>& tun_names);

// RFC 5952 text of an IPv6 address (an IPv4-mapped one as "::ffff:" and dotted decimal).
std::string ipv6_text(const Ipv6Bytes& a);
// Dotted decimal for IPv4, RFC 5952 for IPv6.
std::string ip_text(const IpAddress& a);
// Parses an IPv6 address text (no zone); nothing when it is not one.
std::optional<Ipv6Bytes> parse_ipv6(const std::string& text);

}  // namespace tavrix::platform
