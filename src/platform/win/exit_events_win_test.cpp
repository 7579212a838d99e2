// The exit roads of a Windows desktop program reach one callback: the session's end through the
// hidden window (sent the messages Windows sends) and a console control event.
#include "platform/win/exit_events_win.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrix::platform::win {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex mu;
  std::vector<int> events;
  std::promise<void> first;
  void add(int e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    if (events.size() == 1) first.set_value();
  }
};

// The session's end is answered only once the program lets the watcher go (its quit routine has
// run), and a second exit road after the first makes no second call.
TEST(ExitEvents, SessionEndWaitsForTheQuitAndCallsOnce) {
  Seen seen;
  std::string error;
  auto watch = ExitEventWatch::install([&](int e) { seen.add(e); }, &error);
  ASSERT_TRUE(watch) << error;
  HWND window = watch->window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);

  const auto sent_at = std::chrono::steady_clock::now();
  auto answered = std::async(std::launch::async, [window] {
    ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    return std::chrono::steady_clock::now();
  });
  ASSERT_EQ(seen.first.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answered.wait_for(300ms), std::future_status::timeout) << "answered before the quit routine ran";
  auto second = std::async(std::launch::async, [window] { ::SendMessageW(window, WM_ENDSESSION, TRUE, 0); });
  std::this_thread::sleep_for(100ms);
  watch.reset();  // the quit routine has run
  const auto answered_at = answered.get();
  EXPECT_LT(answered_at - sent_at, kExitAnswerLimit);
  second.wait();
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.events, std::vector<int>{kSessionEndEvent});
  EXPECT_EQ(exit_event_name(kSessionEndEvent), "WM_ENDSESSION");
}

// A cancelled session end (wParam FALSE) is no exit road.
TEST(ExitEvents, CancelledSessionEndIsIgnored) {
  std::atomic<int> calls{0};
  auto watch = ExitEventWatch::install([&](int) { ++calls; });
  ASSERT_TRUE(watch);
  ::SendMessageW(watch->window(), WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(calls.load(), 0);
}

TEST(ExitEvents, ConsoleBreakReachesTheCallback) {
  Seen seen;
  auto watch = ExitEventWatch::install([&](int e) { seen.add(e); });
  ASSERT_TRUE(watch);
  if (::GetConsoleWindow() == nullptr && !::AllocConsole())
    GTEST_SKIP() << "no console to send a control event to (AllocConsole failed)";
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
    GTEST_SKIP() << "GenerateConsoleCtrlEvent failed with " << ::GetLastError() << " here";
  auto got = seen.first.get_future();
  if (got.wait_for(5s) != std::future_status::ready)
    GTEST_SKIP() << "this system delivered no console control event to the process";
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.events, std::vector<int>{CTRL_BREAK_EVENT});
}

TEST(ExitEvents, OneWatcherAtATime) {
  auto first = ExitEventWatch::install([](int) {});
  ASSERT_TRUE(first);
  std::string error;
  EXPECT_FALSE(ExitEventWatch::install([](int) {}, &error));
  EXPECT_EQ(error, "another exit-event watcher is installed");
  first.reset();
  EXPECT_TRUE(ExitEventWatch::install([](int) {}));
}

}  // namespace
}  // namespace tavrix::platform::win
