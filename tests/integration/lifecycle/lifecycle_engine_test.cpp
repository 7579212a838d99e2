// Session end and the restart after a wake, handled on the lifecycle thread against the stand-in
// engine running in SystemProxy mode. The monitor is a test channel; the wall clock and the
// restart's wait are the test's.
#include <deque>
#include <initializer_list>
#include <thread>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "engine_harness.hpp"

namespace tavrix::app {
namespace {

using namespace std::chrono_literals;
using core::ProxyMode;
using core::engine::EngineStateKind;
using Kind = platform::LifecycleEvent::Kind;

// Stands in for the platform monitor: the test sends the events.
class TestMonitor : public platform::LifecycleMonitor {
 public:
  explicit TestMonitor(std::shared_ptr<std::optional<platform::LifecycleEventSender>> sender)
      : sender_(std::move(sender)) {}
  void stop() override { sender_->reset(); }

 private:
  std::shared_ptr<std::optional<platform::LifecycleEventSender>> sender_;
};

// Waits the restart's delay only when the test says so.
class ManualWaits {
 public:
  core::lifecycle::LifecycleSleep sleep(util::asio::any_io_executor ex) {
    return [this, ex](std::chrono::milliseconds d) -> util::Task<void> {
      auto done = std::make_shared<util::Notify>(ex);
      {
        std::lock_guard lock(mu_);
        waits_.push_back({d, done});
      }
      cv_.notify_all();
      co_await done->wait();
    };
  }
  // Waits until that many waits of that length are pending.
  bool pending(std::chrono::milliseconds d, std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, test::kPatience, [&] {
      std::size_t n = 0;
      for (auto& w : waits_)
        if (w.first == d) ++n;
      return n >= count;
    });
  }
  // Waits until a wait of that length is pending, then ends it.
  bool release(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, test::kPatience, [&] {
          for (auto& w : waits_)
            if (w.first == d) return true;
          return false;
        }))
      return false;
    for (auto it = waits_.begin(); it != waits_.end(); ++it) {
      if (it->first == d) {
        it->second->notify();
        waits_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::chrono::milliseconds, std::shared_ptr<util::Notify>>> waits_;
};

struct Lifecycle {
  explicit Lifecycle(test::EngineHarness& h) : sender(std::make_shared<std::optional<platform::LifecycleEventSender>>()) {
    AppLifecycleOptions options;
    // The lifecycle thread reads the clock once per WillSleep and DidWake, in their order: it
    // gets the readings the test lined up, whenever it gets to the event.
    options.clock = [this] {
      std::lock_guard lock(mu);
      if (readings.size() > 1) readings.pop_front();
      return readings.front();
    };
    options.sleep = waits.sleep(h.rt.executor());
    options.start_monitor = [this](platform::LifecycleMonitorOptions) -> util::Result<platform::StartedLifecycleMonitor> {
      auto [s, r] = platform::make_lifecycle_channel();
      sender->emplace(std::move(s));
      return platform::StartedLifecycleMonitor{std::make_unique<TestMonitor>(sender), std::move(r)};
    };
    app = std::make_unique<AppLifecycle>(h.app, h.control, std::move(options));
    app->on_ready();
  }
  void send(platform::LifecycleEvent e) { ASSERT_TRUE((*sender)->send(std::move(e))); }
  // The next clock readings, each that long after the one before.
  void line_up(std::initializer_list<std::chrono::seconds> steps) {
    std::lock_guard lock(mu);
    for (auto d : steps) readings.push_back(readings.back() + d);
  }

  std::mutex mu;
  std::deque<std::chrono::system_clock::time_point> readings{std::chrono::system_clock::now()};
  ManualWaits waits;
  std::shared_ptr<std::optional<platform::LifecycleEventSender>> sender;
  std::unique_ptr<AppLifecycle> app;
};

TEST(LifecycleWithEngine, SessionEndClearsTheSystemProxyBeforeTheAnswer) {
  test::EngineHarness h;
  Lifecycle life(h);
  ASSERT_TRUE(h.start(ProxyMode::SystemProxy).ok());
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  ASSERT_TRUE(h.proxy_on());

  auto [reply, waiter] = platform::ShutdownReply::make();
  life.send(platform::LifecycleEvent{Kind::ShuttingDown, std::move(reply)});
  // The monitor answers the system after at most this long; the reply must come first.
  EXPECT_EQ(waiter.wait_until(std::chrono::steady_clock::now() + platform::kShutdownAnswerLimit),
            platform::ShutdownReply::Outcome::Replied);
  EXPECT_FALSE(h.proxy_on());
  EXPECT_EQ(h.state().kind, EngineStateKind::Running);  // the engine itself is left to the session's end
}

TEST(LifecycleWithEngine, LongSuspendRestartsTheEngineOnceWithItsModeAndPath) {
  test::EngineHarness h;
  Lifecycle life(h);
  ASSERT_TRUE(h.start(ProxyMode::SystemProxy).ok());
  ASSERT_TRUE(h.wait_state(EngineStateKind::Running));
  const auto first = h.engine_pid();
  ASSERT_TRUE(first);

  // Two suspends of 31 s in a row: the first restart is overtaken by the second.
  life.line_up({0s, 31s, 1s, 31s});
  for (int i = 0; i < 2; ++i) {
    life.send(platform::LifecycleEvent::of(Kind::WillSleep));
    life.send(platform::LifecycleEvent::of(Kind::DidWake));
  }
  // Both wakes have been taken in (each restart waits its delay) before either delay ends.
  ASSERT_TRUE(life.waits.pending(3000ms, 2));
  ASSERT_TRUE(life.waits.release(3000ms));
  ASSERT_TRUE(life.waits.release(3000ms));
  ASSERT_TRUE(h.events.wait([&] {
    auto pid = h.engine_pid();
    return pid && *pid != *first && h.state().kind == EngineStateKind::Running;
  }));
  EXPECT_TRUE(h.proxy_on());
  EXPECT_EQ(h.proxy_server(), fmt::format("127.0.0.1:{}", h.proxy_port));
  auto recorded = h.control.runtime().process_manager_mode_and_path();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->first, ProxyMode::SystemProxy);
  EXPECT_EQ(recorded->second, h.config_path().string());
  // The restart's closing line follows the start's return, which no event marks: looked for.
  const auto until = std::chrono::steady_clock::now() + test::kPatience;
  while (h.logs.matching("velmo_sing_box_lib::app::setup", "[wake] engine restarted").empty() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.logs.matching("velmo_sing_box_lib::app::setup", "[wake] engine restarted").size(), 1u);
  EXPECT_EQ(h.logs.matching("velmo_sing_box_lib::app::setup", "[wake] restarting engine (mode: SystemProxy)").size(), 1u);
  EXPECT_EQ(h.logs.matching("velmo_sing_box_lib::app::setup", "[wake] epoch changed, aborting engine restart").size(), 1u);
}

}  // namespace
}  // namespace tavrix::app
