/*
 * Drives a real monitor against fake tables, seams and service, and judges it by probe counts and
 * captured log lines. The fixture wires everything into one context; a test adjusts it, calls
 * start(), then changes the fakes and wakes the monitor. Since the monitor runs on the runtime's
 * threads, the tests poll for its effects with a time limit. Tear-down ends the monitor through a
 * new generation before the members go.
 */
#include "core/egress/monitor.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/fakes/fake_egress_tables.hpp"
#include "support/fakes/fake_engine_seams.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::core::egress {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks the condition before the time, so one that already holds passes without a sleep; false
// means the limit passed.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct NoWatch : platform::RouteWatch {};

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    tables = test::FakeEgressTables::one_egress(4);
    ActiveTunConfig active;
    active.runtime_path = dir.path() / "runtime-old.json";
    active.source_path = (dir.path() / "absent-config.json").string();
    active.config = json::object();
    active.generation = 1;
    seams.config_cache_set(active);
  }

  ~MonitorTest() override {
    // The monitor ends before what it uses goes away.
    seams.generation = 99;
    // The loop compares generations only after a wait returns. Without this wake it could notice
    // 99 as late as the next 60 s tick, long after the 3 s limit.
    signals.wake_egress_reprobe();
    EXPECT_TRUE(wait_until([&] { return stopped(); }));
    // Stopped while all members still exist: destroyed in reverse order of declaration, ctx,
    // signals and seams would go before the runtime.
    rt.stop();
  }

  // Starts the monitor; its probe answers `observation` and counts its calls.
  void start(std::optional<EgressPolicy> observation = std::nullopt) {
    observed = observation;
    spawn_egress_monitor(rt, ctx, dir.path() / "sing-box");
    ASSERT_TRUE(wait_until([&] { return !logs.matching(kEgressLogTarget, "[egress] monitor started").empty(); }));
  }
  bool stopped() const { return !logs.matching(kEgressLogTarget, "[egress] monitor stopped").empty(); }
  // Wakes the monitor and waits until it has looked at the egress again.
  void wake_and_settle() {
    const int before = tables.reads;
    signals.wake_egress_reprobe();
    ASSERT_TRUE(wait_until([&] { return tables.reads > before; }));
    // The read is counted before the probe that may follow it. The pause gives that probe time to
    // show up in the count, which the checks for no further probe depend on.
    std::this_thread::sleep_for(20ms);
  }

  test::LogCapture logs;
  util::Runtime rt{2, 2};
  test::TempDir dir;
  test::FakeEgressTables tables;
  test::FakeEngineSeams seams{rt.executor()};
  test::FakeTunService service;
  EgressSignals signals{rt.executor()};
  RuntimeConfigContext files{rt};
  ActivationContext activation{files, seams, service, signals};
  std::atomic<int> probes{0};
  std::optional<EgressPolicy> observed;
  MonitorContext ctx{EgressProbing{tables,
                                   [this](platform::DefaultEgress, std::optional<EgressPolicy>)
                                       -> util::Task<std::optional<EgressPolicy>> {
                                     ++probes;
                                     co_return observed;
                                   }},
                     activation, 60000ms,
                     [](std::function<void()>) -> util::Result<std::unique_ptr<platform::RouteWatch>> {
                       return std::unique_ptr<platform::RouteWatch>(std::make_unique<NoWatch>());
                     }};
};

TEST_F(MonitorTest, ProbesOnChangeOrWhenForced) {
  // With no observation nothing becomes pending, so the passes differ only in whether they probe.
  start();
  wake_and_settle();
  EXPECT_EQ(probes, 1) << "the first pass always probes";
  for (int i = 0; i < 3; ++i) wake_and_settle();
  EXPECT_EQ(probes, 1) << "unforced wakes with the same fingerprint do not probe";
  signals.egress_force_recheck() = true;
  // A flag, not a counter: the next pass takes both requests with one exchange, so probes goes
  // from 1 to 2 and not to 3.
  signals.egress_force_recheck() = true;
  wake_and_settle();
  EXPECT_EQ(probes, 2) << "a forced wake probes once";
  wake_and_settle();
  EXPECT_EQ(probes, 2);
  tables.route_rows[0].next_hop.bytes[3] = 9;
  wake_and_settle();
  EXPECT_EQ(probes, 3) << "a new fingerprint probes";
  EXPECT_FALSE(stopped());

  seams.generation = 2;
  signals.wake_egress_reprobe();
  ASSERT_TRUE(wait_until([&] { return stopped(); }));
  const auto lines = logs.matching(kEgressLogTarget, "[egress] monitor stopped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[egress] monitor stopped generation=1");
}

TEST_F(MonitorTest, TicksProbeWithoutChangeAndWithoutNotifications) {
  // Changed before start(), as the monitor hands the interval to its wake-up source once, at its
  // beginning. Three ticks take about 300 ms, well within the 3 s limit.
  ctx.interval = 100ms;
  ctx.watch = [](std::function<void()>) -> util::Result<std::unique_ptr<platform::RouteWatch>> {
    return util::error("not here");
  };
  start();
  EXPECT_EQ(logs.matching(kEgressLogTarget, "[egress] notifications unavailable: not here").size(), 1u);
  ASSERT_TRUE(wait_until([&] { return probes >= 3; })) << "ticks probe even with an unchanged fingerprint";
  seams.clear_record();
  ASSERT_TRUE(wait_until([&] { return stopped(); })) << "no record ends the monitor";
}

TEST_F(MonitorTest, AFailedActivationEndsItWithOneWarning) {
  const auto policy = EgressPolicy::ipv4_fallback();
  start(policy);
  wake_and_settle();  // first sighting
  EXPECT_FALSE(stopped());
  // The fingerprint is unchanged, so an unforced wake would skip the probe and the pending
  // fallback would stay at one sighting.
  signals.egress_force_recheck() = true;
  signals.wake_egress_reprobe();  // confirming sighting: activation reads a configuration that is absent
  ASSERT_TRUE(wait_until([&] { return stopped(); }));
  const auto warnings = logs.matching(kEgressLogTarget, "[egress] ");
  int warns = 0;
  for (const auto& r : warnings) warns += r.level == spdlog::level::warn;
  EXPECT_EQ(warns, 1);
  EXPECT_EQ(logs.matching(kEgressLogTarget, "[egress] No such file or directory").size(), 1u);
  EXPECT_EQ(probes, 2);
  EXPECT_TRUE(service.restarts.empty());
}

TEST_F(MonitorTest, EndsWithoutActivatingWhenTheEngineLeftTunMode) {
  start(EgressPolicy::ipv4_fallback());
  wake_and_settle();
  // A pass looks at TUN mode only under the engine lock, so the second one still probes and
  // confirms, then leaves before activation.
  seams.tun_mode_running = false;
  signals.egress_force_recheck() = true;
  signals.wake_egress_reprobe();
  ASSERT_TRUE(wait_until([&] { return stopped(); }));
  EXPECT_TRUE(logs.matching(kEgressLogTarget, "[egress] No such").empty()) << "nothing was activated";
}

TEST_F(MonitorTest, AStoredWakeIsNotLostBetweenMonitors) {
  signals.wake_egress_reprobe();  // before any monitor waits
  start();
  // No wake follows start(), so this pass comes from the one stored in signals.
  ASSERT_TRUE(wait_until([&] { return probes == 1; })) << "the first wait returns at once";
}

}  // namespace
}  // namespace tavrix::core::egress
