/*
 * Checks the gateway search with a table of configurations, and the file reader with a missing, a
 * cut-off and a valid file. The table pins down which "tun" inbound decides and what ends the
 * search early.
 */
#include "core/engine/tun/gateway.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrix::core::engine::tun {
namespace {

struct GatewayCase {
  const char* name;
  const char* config;
  // nullopt means that no gateway is expected.
  std::optional<std::string> gateway;
};

TEST(TunGateway, FirstIpv4OfTheDecidingTunInbound) {
  const std::vector<GatewayCase> cases = {
      {"ipv6 first, ipv4 with prefix second",
       R"({"inbounds":[{"type":"mixed"},{"type":"tun","address":["fdfe:dcba:9876::1/126","172.19.0.1/30"]}]})",
       "172.19.0.1"},
      {"only ipv6 in the first tun, ipv4 in the second",
       R"({"inbounds":[{"type":"tun","address":["fd00::1/126"]},{"type":"tun","address":["10.0.0.1/30"]}]})",
       "10.0.0.1"},
      {"first tun without address list stops the search",
       R"({"inbounds":[{"type":"tun"},{"type":"tun","address":["10.0.0.1/30"]}]})", std::nullopt},
      {"non-string element", R"({"inbounds":[{"type":"tun","address":[7,"10.0.0.1/30"]}]})", std::nullopt},
      {"address without prefix", R"({"inbounds":[{"type":"tun","address":["10.1.2.3"]}]})", "10.1.2.3"},
      {"no tun inbound", R"({"inbounds":[{"type":"mixed","listen_port":6789}]})", std::nullopt},
      {"inbounds not an array", R"({"inbounds":{}})", std::nullopt},
      {"not an object", R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    // parse throws on malformed text, so each configuration in the table must be valid JSON;
    // broken text is covered by the file test. The name tells which row failed, and the rows after
    // it still run.
    EXPECT_EQ(tun_gateway_of(nlohmann::json::parse(c.config)), c.gateway) << c.name;
  }
}

TEST(TunGateway, UnreadableOrBrokenFileGivesNothing) {
  // The test's own folder: gtest's TempDir() is narrow (ANSI) text and loses a non-ASCII
  // temporary folder on Windows.
  const test::TempDir tmp;
  const auto& dir = tmp.path();
  EXPECT_EQ(extract_tun_gateway(dir / "missing.json"), std::nullopt);
  {
    // The unnamed stream is destroyed at the end of the statement, which closes the file before it
    // is read. The text ends after the colon, so it is no complete JSON value.
    std::ofstream(dir / "broken.json") << "{\"inbounds\":";
  }
  EXPECT_EQ(extract_tun_gateway(dir / "broken.json"), std::nullopt);
  {
    std::ofstream(dir / "good.json") << R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})";
  }
  EXPECT_EQ(extract_tun_gateway(dir / "good.json"), "172.19.0.1");
}

}  // namespace
}  // namespace tavrix::core::engine::tun
