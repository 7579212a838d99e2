#include "platform/lan_address.hpp"

#include <gtest/gtest.h>

namespace tavrix::platform {
namespace {

// The system's ipconfig runs (from the system folder) and its output is read to the end: the
// answer is an address, or "unknown" when no line qualifies, never a failure to run the tool.
TEST(LanAddressWin, RunsTheSystemsIpconfig) {
  auto address = make_lan_address()->lan_ipv4();
  if (address.ok()) {
    EXPECT_NE(address->find('.'), std::string::npos) << *address;
  } else {
    EXPECT_EQ(address.error(), "unknown");
  }
}

}  // namespace
}  // namespace tavrix::platform
