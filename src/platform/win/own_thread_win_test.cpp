#include "platform/own_thread.hpp"

#include <windows.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tavrix::platform {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The work runs on another thread whose stack reserve is the size asked for, and may use it: a
// frame far beyond the 1 MiB default of a Windows thread.
TEST(OwnThreadWin, RunsOnAnotherThreadWithTheRequestedStack) {
  std::thread::id worker;
  ULONG_PTR low = 0, high = 0;
  std::size_t used = 0;
  auto r = run_on_own_thread(kContextThreadStack, [&] {
    worker = std::this_thread::get_id();
    ::GetCurrentThreadStackLimits(&low, &high);
    volatile char deep[6 * 1024 * 1024];
    deep[0] = 1;
    deep[sizeof deep - 1] = 2;
    used = sizeof deep + static_cast<std::size_t>(deep[0]) - 1;
  });
  EXPECT_EQ(r.outcome, ThreadRun::Outcome::Finished) << r.error;
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_GE(high - low, kContextThreadStack);
  EXPECT_EQ(used, 6u * 1024 * 1024);
}

TEST(OwnThreadWin, ReportsAThrow) {
  auto threw = run_on_own_thread(kContextThreadStack, [] { throw std::runtime_error("bad constant"); });
  EXPECT_EQ(threw.outcome, ThreadRun::Outcome::Threw);
  EXPECT_EQ(threw.error, "bad constant");
}

}  // namespace
}  // namespace tavrix::platform
