// The lifecycle handling on a fake wall clock and fake waits: the test plays the lifecycle thread
// and drives the run time's tasks itself (an io_context polled on the test's thread).
#include "core/lifecycle/lifecycle_events.hpp"

#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fakes/log_capture.hpp"

namespace tavrix::core::lifecycle {
namespace {

using namespace std::chrono_literals;
using Kind = platform::LifecycleEvent::Kind;
using platform::LifecycleEvent;

// Written out here instead of using kSetupTarget, so a change to that constant makes the line
// counts below fail.
constexpr std::string_view kTarget = "velmo_sing_box_lib::app::setup";

// Wires the handler to callbacks that record into the fixture, a clock that reads `now`, and waits
// that end when fire() is called. A test moves `now` by hand, sends events, then fires a delay by
// its length and looks at `calls` and the log lines.
struct Fixture {
  Fixture() : handler(io.get_executor(), actions(), LifecycleTimings{}, [this] { return now; }, sleeper()) {}

  LifecycleActions actions() {
    LifecycleActions a;
    a.cleanup_system_proxy = [this] { calls.push_back("cleanup"); };
    a.mode_and_path = [this] { return recorded; };
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine. The object
    // lives in the handler's shared actions, which the restart task holds, so `this` stays
    // reachable across suspensions.
    a.stop_engine = [this]() -> util::Task<util::Status> {
      calls.push_back("stop");
      co_return stop_result;
    };
    a.start_engine = [this](std::string path, ProxyMode mode) -> util::Task<util::Status> {
      calls.push_back(fmt::format("start {} {}", path, mode == ProxyMode::TunProxy ? "tun" : "mixed"));
      co_return start_result;
    };
    a.egress_recheck = [this] { ++egress_rechecks; };
    return a;
  }
  LifecycleSleep sleeper() {
    // Each wait is listed with its length and then suspends on its own Notify, so no real time
    // passes and a test can pick which delay ends.
    return [this](std::chrono::milliseconds d) -> util::Task<void> {
      auto n = std::make_shared<util::Notify>(io.get_executor());
      waits.push_back({d, n});
      co_await n->wait();
    };
  }

  void send(Kind k) {
    handler.handle(LifecycleEvent::of(k));
    settle();
  }
  void settle() {
    // An io_context that has run out of work is stopped, and poll() would then return without
    // running anything new; restart() lifts that. poll() itself runs what is ready and does not
    // block.
    io.restart();
    io.poll();
  }
  // Ends every pending wait of that length.
  void fire(std::chrono::milliseconds d) {
    std::vector<Wait> keep;
    for (auto& w : waits) {
      if (w.length == d) {
        w.done->notify();
      } else {
        keep.push_back(w);
      }
    }
    // The list is replaced before settle(), because the resumed tasks may add new waits, and
    // assigning afterwards would drop them.
    waits = keep;
    settle();
  }
  int pending(std::chrono::milliseconds d) const {
    int n = 0;
    for (const auto& w : waits) n += w.length == d ? 1 : 0;
    return n;
  }
  std::size_t lines(std::string_view prefix) const { return logs.matching(kTarget, prefix).size(); }

  struct Wait {
    std::chrono::milliseconds length;
    std::shared_ptr<util::Notify> done;
  };

  test::LogCapture logs;
  boost::asio::io_context io;
  // Far enough from the epoch that the case setting the clock back 60 s still reads a time after
  // it.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + 1000h;
  std::optional<std::pair<ProxyMode, std::string>> recorded = std::pair{ProxyMode::SystemProxy, std::string("/c/config.json")};
  util::Status stop_result;
  util::Status start_result;
  std::vector<std::string> calls;
  int egress_rechecks = 0;
  std::vector<Wait> waits;
  // Declared last because members are built in declaration order: its constructor takes the
  // executor of `io`, and its callbacks use the members above.
  LifecycleHandler handler;
};

// The stop must come before the start. The path and mode are the fixture's default record; the
// fake writes "mixed" for a mode other than TunProxy.
const std::vector<std::string> kRestarted{"stop", "start /c/config.json mixed"};

TEST(LifecycleHandling, SuspendLongEnoughRestartsOnce3sAfterTheResume) {
  struct Case {
    const char* name;
    bool will_sleep;
    std::chrono::milliseconds slept;  // negative: the clock went back
    const char* slept_text;
    bool restarts;
  };
  // The rows sit on both sides of the 30 s limit: exactly 30 s restarts, while 29.9 s is cut to 29
  // and does not.
  const Case cases[] = {
      {"31 s", true, 31s, "31.0", true},       {"exactly 30 s", true, 30s, "30.0", true},
      {"29.9 s", true, 29900ms, "29.9", false}, {"10 s", true, 10s, "10.0", false},
      {"clock set back", true, -60s, "0.0", false}, {"no WillSleep before", false, 31s, "0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Without this event the clock still moves 31 s, but no start was recorded, so the handler
    // reports 0.0.
    if (c.will_sleep) f.send(Kind::WillSleep);
    f.now += c.slept;
    f.send(Kind::DidWake);
    EXPECT_EQ(f.lines(fmt::format("[wake] DidWake — slept {}s", c.slept_text)), 1u);
    // The egress monitor is woken with the force-recheck flag on every resume.
    EXPECT_EQ(f.egress_rechecks, 1);
    EXPECT_TRUE(f.calls.empty());  // nothing happens before the delay
    if (c.restarts) {
      EXPECT_EQ(f.lines(fmt::format("[wake] sleep {}s — scheduling engine restart in 3s", c.slept_text)), 1u);
      EXPECT_EQ(f.pending(3000ms), 1);
      f.fire(3000ms);
      EXPECT_EQ(f.calls, kRestarted);
      EXPECT_EQ(f.lines("[wake] restarting engine (mode: SystemProxy)"), 1u);
      EXPECT_EQ(f.lines("[wake] engine restarted"), 1u);
    } else {
      EXPECT_EQ(f.lines(fmt::format("[wake] sleep {}s < threshold, skipping restart", c.slept_text)), 1u);
      // No 3 s wait is listed, which shows that no restart task was started, not merely that one
      // gave up.
      EXPECT_EQ(f.pending(3000ms), 0);
    }
  }
}

TEST(LifecycleHandling, OutageLongEnoughRestartsAndANewLossCancels) {
  struct Case {
    const char* name;
    std::chrono::milliseconds outage;
    bool loss_before_restart;
    std::vector<std::string> calls;
  };
  // 2 s meets the limit exactly, and 1.9 s is cut to 1. The last row is long enough to schedule a
  // restart but loses it to the second NetworkDown.
  const Case cases[] = {
      {"2 s", 2s, false, kRestarted},
      {"1.9 s", 1900ms, false, {}},
      {"2 s, then a new loss within the delay", 2s, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.send(Kind::NetworkDown);
    f.now += c.outage;
    f.send(Kind::NetworkUp);
    // The counter goes to 1 on the first loss and 2 on the return, which the restart remembers;
    // this loss makes it 3, so the restart finds 3 instead of 2 and aborts.
    if (c.loss_before_restart) f.send(Kind::NetworkDown);
    f.fire(3000ms);
    EXPECT_EQ(f.calls, c.calls);
    EXPECT_EQ(f.lines("[network] epoch changed, aborting engine restart"), c.loss_before_restart ? 1u : 0u);
  }
}

TEST(LifecycleHandling, NetworkUpWakesTheEgressMonitorNowAndOneSecondLater) {
  Fixture f;
  f.send(Kind::NetworkUp);  // the monitor's first report, no outage recorded
  EXPECT_EQ(f.lines("[network] NetworkUp"), 1u);
  EXPECT_EQ(f.egress_rechecks, 1);
  // The second recheck is now waiting out its own delay; the first was made inside handle().
  EXPECT_EQ(f.pending(1000ms), 1);
  f.fire(1000ms);
  EXPECT_EQ(f.egress_rechecks, 2);
  EXPECT_EQ(f.pending(3000ms), 0);
  EXPECT_TRUE(f.calls.empty());
}

TEST(LifecycleHandling, OnlyTheLatestOfSeveralScheduledRestartsRuns) {
  {
    SCOPED_TRACE("two wakes in a row");
    Fixture f;
    for (int i = 0; i < 2; ++i) {
      f.send(Kind::WillSleep);
      f.now += 40s;
      f.send(Kind::DidWake);
    }
    // Both waits end together. The first restart remembered 1 and the second 2, and the counter
    // stands at 2, so the first aborts and the engine is restarted once.
    f.fire(3000ms);
    EXPECT_EQ(f.calls, kRestarted);
    EXPECT_EQ(f.lines("[wake] epoch changed, aborting engine restart"), 1u);
  }
  {
    SCOPED_TRACE("wake restart cancelled by a loss, then a network restart");
    Fixture f;
    f.send(Kind::WillSleep);
    f.now += 40s;
    f.send(Kind::DidWake);
    f.send(Kind::NetworkDown);
    f.now += 2s;
    f.send(Kind::NetworkUp);
    // The wake restart remembered 1, the loss made the counter 2 and the return made it 3, which
    // the network restart remembered. Both wake here and only the latter matches.
    f.fire(3000ms);
    EXPECT_EQ(f.calls, kRestarted);
    EXPECT_EQ(f.lines("[wake] epoch changed, aborting engine restart"), 1u);
    EXPECT_EQ(f.lines("[network] restarting engine (mode: SystemProxy)"), 1u);
  }
}

TEST(LifecycleHandling, RestartOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::pair<ProxyMode, std::string>> recorded;
    util::Status stop;
    util::Status start;
    std::vector<std::string> calls;
    const char* last_line;  // nullptr: the restart writes no line of its own
  };
  // An empty Status means success for the fake stop or start. An error in either ends the restart
  // at that step, which the expected calls and last line show.
  const Case cases[] = {
      {"nothing recorded (the user stopped)", std::nullopt, {}, {}, {}, nullptr},
      {"TUN mode keeps its mode and path", std::pair{ProxyMode::TunProxy, std::string("/c/tun.json")}, {}, {},
       {"stop", "start /c/tun.json tun"}, "[wake] engine restarted"},
      {"stop fails: no start", std::pair{ProxyMode::SystemProxy, std::string("/c/config.json")},
       util::error("locked"), {}, {"stop"}, "[wake] stop engine failed: locked"},
      {"start fails", std::pair{ProxyMode::SystemProxy, std::string("/c/config.json")}, {},
       util::error("PORT_OCCUPIED_CANNOT_START:6789"), kRestarted,
       "[wake] restart engine failed: PORT_OCCUPIED_CANNOT_START:6789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.recorded = c.recorded;
    f.stop_result = c.stop;
    f.start_result = c.start;
    f.send(Kind::WillSleep);
    f.now += 31s;
    f.send(Kind::DidWake);
    // Counted after scheduling and before the delay ends, so a difference later comes from the
    // restart task alone.
    const auto before = f.logs.records().size();
    f.fire(3000ms);
    EXPECT_EQ(f.calls, c.calls);
    auto records = f.logs.records();
    if (c.last_line == nullptr) {
      EXPECT_EQ(records.size(), before);
    } else {
      ASSERT_GT(records.size(), before);
      EXPECT_EQ(records.back().message, c.last_line);
    }
  }
}

TEST(LifecycleHandling, SessionEndClearsTheProxyBeforeTheReplyAndPowerOffClearsToo) {
  Fixture f;
  auto [reply, waiter] = platform::ShutdownReply::make();
  // Passed to the handler directly, since send() builds an event from its kind alone and this one
  // must carry the reply.
  f.handler.handle(LifecycleEvent{Kind::ShuttingDown, std::move(reply)});
  EXPECT_EQ(f.calls, std::vector<std::string>{"cleanup"});
  // The deadline is the present moment, so the reply must already have been sent when handle()
  // returned.
  EXPECT_EQ(waiter.wait_until(std::chrono::steady_clock::now()), platform::ShutdownReply::Outcome::Replied);
  EXPECT_EQ(f.lines("[lifecycle] received ShuttingDown event"), 1u);
  EXPECT_EQ(f.lines("[lifecycle] shutdown allowed"), 1u);

  f.send(Kind::WillPowerOff);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"cleanup", "cleanup"}));
  EXPECT_EQ(f.lines("System proxy unset on power off"), 1u);
}

TEST(LifecycleHandling, TheLoopHandlesEventsInOrderUntilTheChannelCloses) {
  Fixture f;
  auto [sender, receiver] = platform::make_lifecycle_channel();
  // The receiver is a structured binding, which a C++17 lambda cannot capture by name; the
  // init-capture gives it an ordinary reference.
  std::thread loop([&, &receiver = receiver] { run_lifecycle_event_loop(receiver, f.handler); });
  auto [reply, waiter] = platform::ShutdownReply::make();
  ASSERT_TRUE(sender.send(LifecycleEvent::of(Kind::NetworkDown)));
  ASSERT_TRUE(sender.send(LifecycleEvent{Kind::ShuttingDown, std::move(reply)}));
  // The loop takes one event at a time, so a reply here means the NetworkDown before it was
  // handled too. The 30 s only bound a hang.
  EXPECT_EQ(waiter.wait_until(std::chrono::steady_clock::now() + 30s), platform::ShutdownReply::Outcome::Replied);
  { auto gone = std::move(sender); }  // dropping the sender closes the channel
  // Returns once the closed channel has ended the loop, so the counter is read with no handler
  // call in progress.
  loop.join();
  // The one step comes from NetworkDown; ShuttingDown leaves the counter alone.
  EXPECT_EQ(f.handler.restart_generation(), 1u);
}

}  // namespace
}  // namespace tavrix::core::lifecycle
