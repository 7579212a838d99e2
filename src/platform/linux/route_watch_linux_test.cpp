/*
 * Runs real ip commands in a new network namespace and checks that each wakes the watch. The body
 * reports through its return code: 0 for success, 1 for a failed check, and 77 when a setup or
 * change command fails, which the test turns into a skip.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/netns.hpp"

#include "platform/route_watch.hpp"

namespace tavrix::platform {
namespace {

// Each command must bring at least one call within two seconds.
int changes_wake_the_watch() {
  if (std::system("ip link set lo up && ip link add e0 type veth peer name e0p && ip link set e0p up && "
                  "ip link set e0 up") != 0)
    return 77;
  std::atomic<int> calls{0};
  auto watch = watch_route_changes([&] { ++calls; });
  if (!watch) {
    std::fprintf(stderr, "watch: %s\n", watch.error().c_str());
    return 1;
  }
  int bad = 0;
  // The order matters: each route's gateway lies in the subnet that the address command before it
  // added.
  for (const char* cmd : {"ip addr add 198.51.100.2/24 dev e0", "ip route add 203.0.113.0/24 via 198.51.100.1",
                          "ip -6 addr add 2001:db8:1::2/64 dev e0 nodad",
                          "ip -6 route add 2001:db8:9::/48 via 2001:db8:1::1", "ip addr del 198.51.100.2/24 dev e0"}) {
    // Read before the command runs, since the callback may arrive before system() returns.
    const int before = calls.load();
    if (std::system(cmd) != 0) return 77;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (calls.load() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (calls.load() == before) {
      std::fprintf(stderr, "no wake-up after: %s\n", cmd);
      bad = 1;
    }
  }
  // Destroying the watch joins its thread, so the count read next is final. The commands that
  // follow make changes a live watch would report.
  watch->reset();
  const int after = calls.load();
  std::system("ip route add 203.0.113.128/25 via 198.51.100.1 2>/dev/null; ip -6 addr del 2001:db8:1::2/64 dev e0");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (calls.load() != after) {
    std::fprintf(stderr, "a call arrived after the watch was destroyed\n");
    bad = 1;
  }
  return bad;
}

TEST(LinuxRouteWatch, RouteAndAddressChangesWakeIt) {
  const int rc = test::in_new_netns(&changes_wake_the_watch);
  if (rc == 77) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(rc, 0) << "see the lines above";
}

}  // namespace
}  // namespace tavrix::platform
