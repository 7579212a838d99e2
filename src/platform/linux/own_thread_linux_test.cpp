/*
 * Exercises run_on_own_thread with real pthreads: work that finishes, work that throws, and a
 * stack size the system refuses. The lambdas write to the test's locals without locks, which holds
 * because the call returns only after the thread has been joined.
 */
#include "platform/own_thread.hpp"

#include <pthread.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tavrix::platform {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

TEST(OwnThreadLinux, RunsOnAnotherThreadWithTheRequestedStack) {
  std::thread::id worker;
  std::size_t stack = 0;
  auto r = run_on_own_thread(kContextThreadStack, [&] {
    worker = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_EQ(r.outcome, ThreadRun::Outcome::Finished);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_GE(stack, kContextThreadStack);
}

TEST(OwnThreadLinux, ReportsAThrowAndAThreadThatCannotStart) {
  auto threw = run_on_own_thread(kContextThreadStack, [] { throw std::runtime_error("bad constant"); });
  EXPECT_EQ(threw.outcome, ThreadRun::Outcome::Threw);
  EXPECT_EQ(threw.error, "bad constant");

  // A stack below the system's minimum is refused before any thread exists.
  bool ran = false;
  // One byte makes pthread_attr_setstacksize return an error code, so pthread_create is skipped
  // and the text in `error` comes from strerror.
  auto refused = run_on_own_thread(1, [&] { ran = true; });
  EXPECT_EQ(refused.outcome, ThreadRun::Outcome::NotStarted);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavrix::platform
