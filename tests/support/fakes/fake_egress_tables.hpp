// Egress tables written by hand: the three tables a test wants the system to show, and a
// failure text per table when a test wants that read to fail.
#pragma once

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
};

}  // namespace tavrix::test
