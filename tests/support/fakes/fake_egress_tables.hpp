// Egress tables written by hand: the three tables a test wants the system to show, and a
// failure text per table when a test wants that read to fail.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/default_egress.hpp"

namespace tavrix::test {

class FakeEgressTables : public platform::EgressTables {
 public:
  std::vector<platform::AdapterRow> adapter_rows;
  std::vector<platform::RouteRow> route_rows;
  std::vector<platform::UnicastRow> address_rows;
  std::optional<std::string> adapters_error, routes_error, addresses_error;
  int reads = 0;  // calls of adapters()
  // Called before each read of the adapters (a discovery), to change the tables between calls.
  std::function<void(FakeEgressTables&)> before_discovery;

  util::Result<std::vector<platform::AdapterRow>> adapters() override {
    ++reads;
    if (before_discovery) before_discovery(*this);
    if (adapters_error) return util::error(*adapters_error);
    return adapter_rows;
  }
  util::Result<std::vector<platform::RouteRow>> routes() override {
    if (routes_error) return util::error(*routes_error);
    return route_rows;
  }
  util::Result<std::vector<platform::UnicastRow>> ipv6_addresses() override {
    if (addresses_error) return util::error(*addresses_error);
    return address_rows;
  }

  // One adapter that is up ("eth", no description) with an IPv4 default route through
  // 198.51.100.1; no IPv6 addresses.
  static FakeEgressTables one_egress(std::uint64_t luid) {
    FakeEgressTables t;
    platform::AdapterRow a;
    a.friendly_name = "eth";
    a.description = "";
    a.up = true;
    a.luid = luid;
    t.adapter_rows = {a};
    platform::RouteRow r;
    r.interface_luid = luid;
    r.next_hop.bytes = {198, 51, 100, 1};
    t.route_rows = {r};
    return t;
  }
};

}  // namespace tavrix::test
