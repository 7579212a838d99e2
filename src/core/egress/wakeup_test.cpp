/*
 * Checks the monitor's wait with real timers, using sleeps to let the forwarding task and the
 * timer run between steps. A period of 60000 ms keeps ticks out of the tests about wake-ups alone.
 * The signals are declared before the EgressWakeup because its tasks still use them after its
 * destructor has returned.
 */
#include "core/egress/wakeup.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/fakes/run_task.hpp"

namespace tavrix::core::egress {
namespace {

using namespace std::chrono_literals;

TEST(EgressWakeup, ManyWakesWhileBusyCountAsOne) {
  util::Runtime rt(2, 1);
  EgressSignals signals(rt.executor());
  {
    EgressWakeup wakeup(rt.executor(), signals, 60000ms);
    for (int i = 0; i < 10; ++i) signals.wake_egress_reprobe();
    EXPECT_FALSE(test::run_task(rt, wakeup.wait())) << "a wake-up, not a tick";
    std::this_thread::sleep_for(30ms);
    // Nothing else is waiting: a signal now is stored, not reported twice.
    EXPECT_FALSE(signals.take_stored_wake());
  }
  // The destructor only posts the stop, so a hand-back would happen after it returns.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(signals.take_stored_wake()) << "the wake-up was reported, so it is not handed back";
}

TEST(EgressWakeup, TickAndWakeAreBothReported) {
  util::Runtime rt(2, 1);
  EgressSignals signals(rt.executor());
  EgressWakeup wakeup(rt.executor(), signals, 50ms);
  // Ticks fall due near 50, 100 and 150 ms; tick_pending lets only the first into the channel.
  std::this_thread::sleep_for(180ms);  // several ticks missed while busy
  signals.wake_egress_reprobe();
  std::this_thread::sleep_for(20ms);
  const bool first = test::run_task(rt, wakeup.wait());
  const bool second = test::run_task(rt, wakeup.wait());
  EXPECT_NE(first, second) << "one tick (missed ones once) and one wake-up, in either order";
}

TEST(EgressWakeup, AnUnreportedWakeGoesBackToTheSignals) {
  util::Runtime rt(2, 1);
  EgressSignals signals(rt.executor());
  {
    EgressWakeup wakeup(rt.executor(), signals, 60000ms);
    signals.wake_egress_reprobe();
    std::this_thread::sleep_for(30ms);  // taken by the wake-up, never waited for
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(signals.take_stored_wake()) << "the next monitor's first wait returns at once";
}

}  // namespace
}  // namespace tavrix::core::egress
