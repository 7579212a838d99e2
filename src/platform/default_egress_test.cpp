/*
 * Checks the choice of the default egress over tables written by hand, then the IPv6 text
 * functions. The helpers build rows whose numbers all derive from one LUID, a test puts them into
 * a fake reader, and select_default_egress turns them into a result or an error text. Several
 * tests change one table of the same fake between calls, so their later expectations rest on the
 * state the earlier steps left. The expected addresses are compared as text through ipv6_text, and
 * the last test checks that function against parse_ipv6.
 */
#include "platform/default_egress.hpp"

#include <gtest/gtest.h>

#include "support/fakes/fake_egress_tables.hpp"

namespace tavrix::platform {
namespace {

// The family flag stays false and the other twelve octets stay zero, so two equal IPv4 addresses
// also compare equal as whole IpAddress values.
IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

// The text must be a valid address: the optional is dereferenced without a check.
Ipv6Bytes v6b(const std::string& text) { return *parse_ipv6(text); }
IpAddress v6(const std::string& text) { return IpAddress{true, v6b(text)}; }

// LUID 9 gives interface index 9 and IPv6 index 109, so a mix-up of the two indexes shows in the
// results. Both interface metrics are 25, which every expected metric sum below includes.
AdapterRow adapter(std::string name, std::uint64_t luid, std::string description = "Ethernet adapter") {
  AdapterRow a;
  a.friendly_name = std::move(name);
  a.description = std::move(description);
  a.up = true;
  a.luid = luid;
  a.if_index = static_cast<std::uint32_t>(luid);
  a.ipv6_if_index = static_cast<std::uint32_t>(luid) + 100;
  a.ipv4_metric = 25;
  a.ipv6_metric = 25;
  return a;
}

// The prefix length 0 is what makes the route a default route; metric is the route's own part,
// before the interface metric is added.
RouteRow default_route(std::uint64_t luid, bool is_v6, std::uint32_t metric, IpAddress next_hop) {
  return RouteRow{luid, is_v6, 0, next_hop, metric};
}

// A row that passes every source filter: infinite lifetime, not skipped as source, duplicate
// address detection finished. Tests spoil one field at a time.
UnicastRow addr(std::uint64_t luid, const std::string& text) {
  return UnicastRow{v6b(text), luid, 0xFFFFFFFFu, false, kDadStatePreferred};
}

// Wi-Fi is row 0 and Ethernet row 1; later tests change the rows by these positions.
test::FakeEgressTables two_adapters() {
  test::FakeEgressTables t;
  t.adapter_rows = {adapter("Wi-Fi", 7), adapter("Ethernet", 9)};
  return t;
}

TEST(SelectDefaultEgress, ChoosesByFamilyThenMetricSum) {
  struct Case {
    const char* name;
    std::vector<RouteRow> routes;
    std::vector<std::string> tun_names;
    std::string want;  // adapter name, or the error text
  };
  // In the first case the IPv4 sum is 475 + 25 = 500 and the IPv6 sum 0 + 25 = 25, yet IPv4 wins,
  // so the family is compared before the sum. In the case with equal sums, both are 10 + 25 = 35
  // and the first route in the table wins, although Wi-Fi comes first among the adapters.
  const std::vector<Case> cases = {
      {"ipv4 metric 500 beats ipv6 metric 5",
       {default_route(7, true, 0, v6("fe80::1")), default_route(9, false, 475, v4(198, 51, 100, 1))},
       {},
       "Ethernet"},
      {"lower metric sum wins within a family",
       {default_route(7, false, 50, v4(198, 51, 100, 1)), default_route(9, false, 10, v4(203, 0, 113, 1))},
       {},
       "Ethernet"},
      {"equal sums keep table order",
       {default_route(9, false, 10, v4(203, 0, 113, 1)), default_route(7, false, 10, v4(198, 51, 100, 1))},
       {},
       "Ethernet"},
      {"non-default routes are ignored",
       {RouteRow{7, false, 24, v4(0, 0, 0, 0), 0}},
       {},
       "no default egress interface"},
      {"routes of unknown interfaces are ignored",
       {default_route(42, false, 0, v4(198, 51, 100, 1)), default_route(9, false, 99, v4(203, 0, 113, 1))},
       {},
       "Ethernet"},
      {"a tun name is skipped exactly",
       {default_route(7, false, 0, v4(198, 51, 100, 1)), default_route(9, false, 99, v4(203, 0, 113, 1))},
       {"Wi-Fi"},
       "Ethernet"},
      {"a tun name differing in case does not skip",
       {default_route(7, false, 0, v4(198, 51, 100, 1)), default_route(9, false, 99, v4(203, 0, 113, 1))},
       {"wi-fi"},
       "Wi-Fi"},
      {"tun-only default routes give no egress",
       {default_route(7, false, 0, v4(198, 51, 100, 1))},
       {"Wi-Fi"},
       "no default egress interface"},
  };
  for (const auto& c : cases) {
    auto t = two_adapters();
    t.route_rows = c.routes;
    auto r = select_default_egress(t, c.tun_names);
    // Folds both outcomes into one text, so a case can expect a name or an error in the same
    // field.
    EXPECT_EQ(r ? r->name : r.error(), c.want) << c.name;
  }
}

TEST(SelectDefaultEgress, SkipsTheEngineOwnAndDownAdapters) {
  auto t = two_adapters();
  // Wi-Fi has the lower sum, 25 against 124, so only its description can make Ethernet win; the
  // capitals test that letter case is ignored.
  t.adapter_rows[0].description = "SING-BOX Tunnel";
  t.route_rows = {default_route(7, false, 0, v4(198, 51, 100, 1)), default_route(9, false, 99, v4(203, 0, 113, 1))};
  auto r = select_default_egress(t, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "Ethernet");

  // Row 0 still carries the engine's description, so no adapter is left to choose.
  t.adapter_rows[1].up = false;
  auto none = select_default_egress(t, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no default egress interface");

  // A name that is not valid UTF-16 fails the call even on an adapter that is down.
  t.adapter_rows[1].friendly_name.reset();
  auto bad = select_default_egress(t, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid utf-16: lone surrogate found");
}

TEST(SelectDefaultEgress, CollectsUsableIpv6SourcesAndWritesTheFingerprint) {
  auto t = two_adapters();
  // For Ethernet the sums are 10 + 25 = 35, 3 + 25 = 28 for IPv6 and 1 + 25 = 26. Wi-Fi's 5 + 25 =
  // 30 loses only because of the last route.
  t.route_rows = {default_route(9, false, 10, v4(203, 0, 113, 1)),
                  default_route(7, false, 5, v4(198, 51, 100, 1)),
                  default_route(9, true, 3, v6("fe80::1")), default_route(9, false, 1, v4(203, 0, 113, 254))};
  auto deprecated = addr(9, "2001:db8::dead");
  deprecated.preferred_lifetime = 0;
  auto skipped = addr(9, "2001:db8::5");
  skipped.skip_as_source = true;
  auto tentative = addr(9, "2001:db8::6");
  tentative.dad_state = 1;
  // The repeated address must come out once, and ::3 must sort before ::20. The address on LUID 7
  // is usable but belongs to the other adapter.
  t.address_rows = {addr(9, "2001:db8::20"), addr(9, "2001:db8::3"), addr(9, "2001:db8::20"),
                    addr(9, "fe80::1234"), addr(9, "fd00::1"), addr(7, "2001:db8::77"),
                    deprecated, skipped, tentative};
  auto r = select_default_egress(t, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "Ethernet");
  EXPECT_EQ(r->if_index, 9u);
  EXPECT_EQ(r->ipv6_if_index, 109u);
  ASSERT_EQ(r->ipv6_sources.size(), 2u);
  EXPECT_EQ(ipv6_text(r->ipv6_sources[0]), "2001:db8::3");
  EXPECT_EQ(ipv6_text(r->ipv6_sources[1]), "2001:db8::20");
  // The routes are listed with IPv4 first and by sum within a family, so 28 follows 35; Wi-Fi's
  // route is left out.
  EXPECT_EQ(r->fingerprint,
            "9:203.0.113.254:[(false, 26, \"203.0.113.254\"), (false, 35, \"203.0.113.1\"), "
            "(true, 28, \"fe80::1\")]:[2001:db8::3, 2001:db8::20]");

  // Only the next hop changes: the fingerprint changes, the name does not.
  t.route_rows[3].next_hop = v4(203, 0, 113, 253);
  auto moved = select_default_egress(t, {});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->name, r->name);
  EXPECT_NE(moved->fingerprint, r->fingerprint);

  // Only link-local and unique-local addresses: no sources, two bare brackets.
  t.address_rows = {addr(9, "fe80::1234"), addr(9, "fd00::1")};
  auto bare = select_default_egress(t, {});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->ipv6_sources.empty());
  EXPECT_EQ(bare->fingerprint.substr(bare->fingerprint.size() - 3), ":[]");
}

TEST(SelectDefaultEgress, PassesTableErrorsOn) {
  auto t = two_adapters();
  t.route_rows = {default_route(9, false, 10, v4(203, 0, 113, 1))};
  // An egress can already be chosen from the IPv4 route here, but a failed address table still
  // fails the call.
  t.addresses_error = "The parameter is incorrect. (0x80070057)";
  auto r = select_default_egress(t, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The parameter is incorrect. (0x80070057)");
  // The earlier errors stay set, so these steps also fix which one is reported: adapters before
  // routes before addresses.
  t.routes_error = "routes failed";
  EXPECT_EQ(select_default_egress(t, {}).error(), "routes failed");
  t.adapters_error = "adapter enumeration failed: 8";
  EXPECT_EQ(select_default_egress(t, {}).error(), "adapter enumeration failed: 8");
}

TEST(Ipv6Text, WritesRfc5952AndReadsItBack) {
  // A single zero group is written out, the longest run of zeros is shortened, and of two equal
  // runs the first. For example, 1:0:0:2:0:0:0:3 shortens the run of three, not the run of two.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:ffff:c000:201", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
  };
  for (const auto& [in, want] : cases) {
    auto parsed = parse_ipv6(in);
    ASSERT_TRUE(parsed) << in;
    EXPECT_EQ(ipv6_text(*parsed), want) << in;
    // The short form must parse back to the same sixteen octets.
    EXPECT_EQ(parse_ipv6(want), parsed) << want;
  }
  for (const char* bad : {"", ":", "1:2:3", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "::g", "1.2.3.4", "1:"}) {
    EXPECT_FALSE(parse_ipv6(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrix::platform
