/*
 * Builds throwaway network namespaces with known links and routes, then checks which interface
 * select_default_egress picks there. The test body hands each scenario function to in_new_netns
 * and reads its int result: 0 is a match, 1 a mismatch, 77 a set-up that could not be made and so
 * a skip. The loopback scenario runs first, so a host that refuses namespaces skips before any
 * veth link is tried.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/netns.hpp"

#include "platform/default_egress.hpp"

namespace tavrix::platform {
namespace {

// Returns 0 or 1 so that callers can OR the results together: one run prints each mismatch instead
// of ending at the first.
int check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "mismatch: %s\n", what.c_str());
  return ok ? 0 : 1;
}

// e1 must win: its metric 100 beats e0's 500, while e2 (metric 1) has no carrier because its peer
// e2p is never set up, and tv0 (metric 2) is excluded by name.
int three_links() {
  // e0: IPv4 default with metric 500. e1: IPv4 default with metric 100 and an IPv6 default with
  // metric 5, one usable IPv6 source, one deprecated, one tentative. e2: metric 1 but no carrier.
  // tv0: metric 2, the engine's own adapter by name.
  const char* setup =
      "ip link set lo up && "
      "ip link add e0 type veth peer name e0p && ip link set e0p up && ip link set e0 up && "
      "ip addr add 198.51.100.2/24 dev e0 && ip route add default via 198.51.100.1 dev e0 metric 500 && "
      "ip link add e1 type veth peer name e1p && ip link set e1p up && "
      "sysctl -qw net.ipv6.conf.e1.dad_transmits=200 && ip link set e1 up && "
      "ip addr add 203.0.113.2/24 dev e1 && ip route add default via 203.0.113.1 dev e1 metric 100 && "
      "ip addr add 2001:db8:1::2/64 dev e1 nodad && "
      "ip addr add 2001:db8:1::3/64 dev e1 nodad preferred_lft 0 && "
      "ip addr add 2001:db8:1::4/64 dev e1 && "
      "ip -6 route add default via 2001:db8:1::1 dev e1 metric 5 && "
      "ip link add e2 type veth peer name e2p && ip link set e2 up && "
      "ip addr add 198.51.100.66/26 dev e2 && "
      "ip route add default via 198.51.100.65 dev e2 metric 1 onlink && "
      "ip link add tv0 type veth peer name tv0p && ip link set tv0p up && ip link set tv0 up && "
      "ip addr add 203.0.113.130/25 dev tv0 && ip route add default via 203.0.113.129 dev tv0 metric 2";
  if (std::system(setup) != 0) return 77;
  auto tables = make_egress_tables();
  auto r = select_default_egress(*tables, {"tv0"});
  if (!r) return check(false, "error " + r.error());
  const std::string idx = std::to_string(r->if_index);
  int bad = 0;
  bad |= check(r->name == "e1", "name " + r->name);
  bad |= check(r->ipv6_if_index == r->if_index, "ipv6 index");
  bad |= check(r->ipv6_sources.size() == 1 && ipv6_text(r->ipv6_sources[0]) == "2001:db8:1::2",
               "sources of " + r->fingerprint);
  // The expected text is the interface index, the IPv4 gateway, the routes as (is IPv6, metric,
  // gateway) and the usable IPv6 sources.
  bad |= check(r->fingerprint == idx + ":203.0.113.1:[(false, 100, \"203.0.113.1\"), (true, 5, "
                                       "\"2001:db8:1::1\")]:[2001:db8:1::2]",
               "fingerprint " + r->fingerprint);

  // Without the engine's adapter named, its metric 2 wins (e2 has no carrier).
  auto own = select_default_egress(*tables, {});
  bad |= check(own && own->name == "tv0", "unnamed tun adapter");
  return bad;
}

// With no default route the selection must fail with this exact text.
int only_loopback() {
  if (std::system("ip link set lo up") != 0) return 77;
  auto r = select_default_egress(*make_egress_tables(), {});
  return check(!r && r.error() == "no default egress interface", r ? r->name : r.error());
}

TEST(LinuxEgressTables, FindsTheDefaultEgressInANamespace) {
  const int loopback = test::in_new_netns(&only_loopback);
  if (loopback == 77) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(loopback, 0);
  const int links = test::in_new_netns(&three_links);
  if (links == 77) GTEST_SKIP() << "cannot create veth links here";
  EXPECT_EQ(links, 0) << "see the mismatch lines above";
}

}  // namespace
}  // namespace tavrix::platform
