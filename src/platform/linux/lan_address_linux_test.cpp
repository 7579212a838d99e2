#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/netns.hpp"

#include "platform/lan_address.hpp"

namespace tavrix::platform {
namespace {

int only_loopback() {
  auto r = make_lan_address()->lan_ipv4();
  return (!r && r.error() == "unknown") ? 0 : 1;
}

int dummy_interfaces() {
  // A link-local address first, then a usable one on a second interface that is down, then one
  // on an interface that is up.
  const char* setup =
      "ip link add t0 type veth peer name t0p && ip addr add 169.254.3.3/16 dev t0 && ip link set t0 up && "
      "ip link add t1 type veth peer name t1p && ip addr add 203.0.113.9/24 dev t1 && "
      "ip link add t2 type veth peer name t2p && ip addr add 198.51.100.7/24 dev t2 && ip link set t2 up";
  if (std::system(setup) != 0) return 77;
  auto r = make_lan_address()->lan_ipv4();
  return (r && *r == "198.51.100.7") ? 0 : 1;
}

TEST(LinuxLanAddress, ReadsTheInterfaceAddresses) {
  const int loopback = test::in_new_netns(&only_loopback);
  if (loopback == 77) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(loopback, 0) << "a namespace with only loopback has no LAN address";
  const int dummies = test::in_new_netns(&dummy_interfaces);
  if (dummies == 77) GTEST_SKIP() << "cannot create dummy interfaces here";
  EXPECT_EQ(dummies, 0);
}

TEST(LinuxLanAddress, AnswersFromTheHostInterfaces) {
  // On the host itself: either an address or "unknown", never another failure.
  auto r = make_lan_address()->lan_ipv4();
  if (!r) {
    EXPECT_EQ(r.error(), "unknown");
  } else {
    EXPECT_EQ(r->find("169.254."), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrix::platform
