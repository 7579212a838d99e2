/*
 * Registers through the public factory, destroys the watch and checks that the callback count then
 * stays the same for 50 ms; under Wine a failed registration skips the test.
 */
#include <windows.h>

#include <atomic>

#include <gtest/gtest.h>

#include "platform/route_watch.hpp"
#include "platform/win/wine.hpp"

namespace tavrix::platform {
namespace {

TEST(WinRouteWatch, RegistersAndCancels) {
  std::atomic<int> calls{0};
  auto watch = watch_route_changes([&] { ++calls; });
  if (!watch && win::wine_version()) GTEST_SKIP() << "Wine does not register change notifications: " << watch.error();
  ASSERT_TRUE(watch) << watch.error();
  watch->reset();  // cancels both registrations; nothing calls back afterwards
  // Sampled after the reset, so changes counted while the watch lived do not matter.
  const int after = calls.load();
  ::Sleep(50);
  EXPECT_EQ(calls.load(), after);
}

}  // namespace
}  // namespace tavrix::platform
