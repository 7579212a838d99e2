// The hidden lifecycle window, driven by sending it the messages Windows sends.
#include "platform/win/lifecycle_monitor_win.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrix::platform::win {
namespace {

using namespace std::chrono_literals;
using Kind = LifecycleEvent::Kind;

struct Monitor {
  explicit Monitor(std::chrono::milliseconds answer_limit = kShutdownAnswerLimit, bool hints = false) {
    Win32LifecycleOptions options;
    options.common.shutdown_answer_limit = answer_limit;
    options.common.diagnostics = [this](std::string_view text) {
      std::lock_guard lock(mu);
      lines.emplace_back(text);
    };
    options.connectivity_hints = hints;
    auto started = start_win32_lifecycle_monitor(std::move(options), &monitor);
    EXPECT_TRUE(started.ok());
    if (!started) return;
    owner = std::move(started->monitor);
    events.emplace(std::move(started->events));
    window = monitor->wait_for_window();
  }
  ~Monitor() {
    if (owner) owner->stop();
  }
  Kind next() {
    auto e = events->receive();
    EXPECT_TRUE(e.has_value());
    return e ? e->kind : Kind::WillPowerOff;
  }
  std::string why() {
    std::string out;
    for (const auto& l : diagnostics()) out += l + "\n";
    return out;
  }
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mu);
    return lines;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  Win32LifecycleMonitor* monitor = nullptr;
  std::unique_ptr<LifecycleMonitor> owner;
  std::optional<LifecycleEventReceiver> events;
  HWND window = nullptr;
};

TEST(Win32LifecycleMonitor, HiddenWindowRaisesTheShutdownLevel) {
  Monitor m;
  ASSERT_NE(m.window, nullptr) << m.why();
  // Other test processes have windows of this class too: the monitor's own window is looked at.
  wchar_t text[64] = {};
  ASSERT_GT(GetClassNameW(m.window, text, 64), 0);
  EXPECT_EQ(std::wstring(text), kLifecycleWindowClass);
  ASSERT_GT(GetWindowTextW(m.window, text, 64), 0);
  EXPECT_EQ(std::wstring(text), kLifecycleWindowTitle);
  EXPECT_EQ(GetParent(m.window), nullptr);
  EXPECT_FALSE(IsWindowVisible(m.window));
  EXPECT_EQ(GetWindowLongPtrW(m.window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW);
  DWORD level = 0, flags = 1;
  ASSERT_TRUE(GetProcessShutdownParameters(&level, &flags));
  EXPECT_EQ(level, kShutdownLevel);
  EXPECT_EQ(flags, 0u);
}

TEST(Win32LifecycleMonitor, PowerBroadcastsAndConnectivityHintsBecomeEvents) {
  Monitor m;
  ASSERT_NE(m.window, nullptr) << m.why();
  struct Step {
    UINT message;
    WPARAM wparam;
    LRESULT answer;
  };
  // Each step is answered as listed; the events that follow are the ones expected below.
  const Step steps[] = {
      {WM_POWERBROADCAST, PBT_APMSUSPEND, TRUE},
      {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, TRUE},  // no event
      {WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, TRUE},  // no event
      {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, TRUE},
      {kConnectivityHintMessage, 0, 0},  // the first hint is reported even when it is "no access"
      {kConnectivityHintMessage, 1, 0},
      {kConnectivityHintMessage, 1, 0},  // unchanged: nothing
      {kConnectivityHintMessage, 0, 0},
  };
  for (const auto& s : steps) EXPECT_EQ(SendMessageW(m.window, s.message, s.wparam, 0), s.answer);
  const std::vector<Kind> expected{Kind::WillSleep, Kind::DidWake, Kind::NetworkDown, Kind::NetworkUp,
                                   Kind::NetworkDown};
  for (auto k : expected) EXPECT_EQ(m.next(), k);
  // Nothing else came: the next event is the one sent now.
  SendMessageW(m.window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  EXPECT_EQ(m.next(), Kind::WillSleep);
}

TEST(Win32LifecycleMonitor, SessionEndIsAnsweredAfterTheApplicationReplied) {
  Monitor m;
  ASSERT_NE(m.window, nullptr) << m.why();
  std::atomic<bool> replied{false};
  std::thread app([&] {
    auto e = m.events->receive();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, Kind::ShuttingDown);
    std::this_thread::sleep_for(300ms);  // the application's clean-up
    replied = true;
    e->reply.send();
  });
  EXPECT_EQ(SendMessageW(m.window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_TRUE(replied.load());
  app.join();
  // WM_ENDSESSION is left to the default procedure and sends nothing.
  SendMessageW(m.window, WM_ENDSESSION, TRUE, 0);
  SendMessageW(m.window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
  EXPECT_EQ(m.next(), Kind::DidWake);
}

TEST(Win32LifecycleMonitor, SessionEndIsAnsweredWithoutAReply) {
  {
    SCOPED_TRACE("the application keeps the reply past the limit");
    Monitor m(50ms);
    ASSERT_NE(m.window, nullptr) << m.why();
    EXPECT_EQ(SendMessageW(m.window, WM_QUERYENDSESSION, 0, 0), TRUE);
    auto e = m.events->receive();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, Kind::ShuttingDown);
  }
  {
    SCOPED_TRACE("the application dropped the reply; then its receiver is gone");
    // A limit far beyond the test's own time limit: answering must not wait for it.
    Monitor m(std::chrono::hours(1));
    ASSERT_NE(m.window, nullptr) << m.why();
    std::thread app([&] {
      auto e = m.events->receive();
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->kind, Kind::ShuttingDown);
    });  // the event, and its reply, are dropped here
    EXPECT_EQ(SendMessageW(m.window, WM_QUERYENDSESSION, 0, 0), TRUE);
    app.join();
    m.events.reset();
    EXPECT_EQ(SendMessageW(m.window, WM_QUERYENDSESSION, 0, 0), TRUE);
  }
}

TEST(Win32LifecycleMonitor, StopClosesTheChannelAndConnectivityRegistrationIsReported) {
  Monitor m(kShutdownAnswerLimit, true);
  ASSERT_NE(m.window, nullptr) << m.why();
  m.owner->stop();
  // A first hint may have come in before the stop; then the channel ends.
  for (;;) {
    auto e = m.events->receive();
    if (!e) break;
    EXPECT_TRUE(e->kind == Kind::NetworkUp || e->kind == Kind::NetworkDown);
  }
  auto lines = m.diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0] == "network connectivity monitoring active (NotifyNetworkConnectivityHintChange)" ||
              lines[0].rfind("NotifyNetworkConnectivityHintChange unavailable", 0) == 0 ||
              lines[0].rfind("network connectivity monitoring failed", 0) == 0)
      << lines[0];
  EXPECT_FALSE(IsWindow(m.window));
}

}  // namespace
}  // namespace tavrix::platform::win
