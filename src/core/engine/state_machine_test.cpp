/*
 * Checks the state machine through its public calls, with a recording event sink, captured logs
 * and, where times matter, a clock moved by hand. One test walks the full grid of states and
 * events against its own copy of the table. Others pin the exact error, log and JSON texts, the
 * handling of early clocks and failed sends, and the epoch numbering under concurrent use. Cells
 * are brought to a starting state by real transitions, so that setup also raises epochs and
 * records sent events.
 */
#include "core/engine/state_machine.hpp"

#include <atomic>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakes/log_capture.hpp"
#include "support/fakes/recording_events.hpp"

namespace tavrix::core::engine {
namespace {

using S = EngineStateKind;
using E = EngineEvent::Kind;
using std::chrono::seconds;
using std::chrono::system_clock;

// A wall clock the test moves by hand.
struct ManualClock {
  std::atomic<std::int64_t> secs{1'700'000'000};
  // The returned function holds a pointer to this clock, so the clock must outlive the cell that
  // uses it.
  WallClock fn() {
    return [this] { return system_clock::time_point(seconds(secs.load())); };
  }
};

// Gives the three events that carry text a fixed one, so the expected error text can be rebuilt by
// calling this again with the same kind.
EngineEvent event_of(E kind) {
  switch (kind) {
    case E::Start: return EngineEvent::start("mixed");
    case E::Fail: return EngineEvent::fail("boom");
    case E::RollbackToRunning: return EngineEvent::rollback_to_running("tun");
    default: return EngineEvent{kind, {}};
  }
}

// Drives a fresh cell into `state` through legal moves.
void drive_to(EngineStateCell& cell, EventSink& sink, S state) {
  // A failed ASSERT returns only from this lambda, not from drive_to, so later steps would still
  // run and the test would go on with the failure recorded.
  auto step = [&](EngineEvent ev) { ASSERT_TRUE(cell.transition(sink, ev).ok()); };
  switch (state) {
    case S::Idle: break;
    case S::Starting: step(EngineEvent::start("tun")); break;
    case S::Running:
      step(EngineEvent::start("tun"));
      step(EngineEvent::mark_running());
      break;
    case S::Stopping:
      step(EngineEvent::start("tun"));
      step(EngineEvent::mark_running());
      step(EngineEvent::stop());
      break;
    // Failed can't be entered from Idle, so this path goes through Starting and leaves the cell at
    // epoch 2.
    case S::Failed:
      step(EngineEvent::start("tun"));
      step(EngineEvent::fail("earlier"));
      break;
  }
}

TEST(EngineStateMachine, AllPairsFollowTheTable) {
  // These rows are written out separately from the switch in next_state_kind, so a change to the
  // legal moves has to be made in both places. The 13 rows are the legal part of 5 states times 7
  // events, 35 pairs.
  const std::vector<std::tuple<S, E, S>> legal = {
      {S::Idle, E::Start, S::Starting},          {S::Starting, E::MarkRunning, S::Running},
      {S::Starting, E::MarkIdle, S::Idle},       {S::Starting, E::Fail, S::Failed},
      {S::Running, E::Stop, S::Stopping},        {S::Running, E::MarkIdle, S::Idle},
      {S::Running, E::Fail, S::Failed},          {S::Stopping, E::MarkIdle, S::Idle},
      {S::Stopping, E::Fail, S::Failed},         {S::Stopping, E::RollbackToRunning, S::Running},
      {S::Failed, E::Start, S::Starting},        {S::Failed, E::Fail, S::Failed},
      {S::Failed, E::ClearFailure, S::Idle},
  };
  const S states[] = {S::Idle, S::Starting, S::Running, S::Stopping, S::Failed};
  const E events[] = {E::Start, E::MarkRunning, E::Stop, E::MarkIdle, E::Fail,
                      E::RollbackToRunning, E::ClearFailure};
  int legal_seen = 0;
  for (S from : states) {
    for (E ev : events) {
      SCOPED_TRACE(fmt::format("{} via {}", state_name(from), event_of(ev).written()));
      // Stays empty when no row matches, which makes the pair one that must be refused.
      std::optional<S> expected;
      for (auto& [f, e, to] : legal)
        if (f == from && e == ev) expected = to;

      // A new sink and cell for each pair keep the epoch and state of one case out of the next.
      test::RecordingEvents sink;
      EngineStateCell cell;
      drive_to(cell, sink, from);
      // The baseline is taken after the setup moves. For Stopping these are three, so the epoch
      // and the sent count are both 3, and a legal event must bring both to 4.
      const auto before = cell.snapshot();
      const auto sent_before = sink.sent().size();

      auto r = cell.transition(sink, event_of(ev));
      if (expected) {
        ++legal_seen;
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->kind, *expected);
        EXPECT_EQ(r->epoch, before.epoch + 1);
        EXPECT_EQ(cell.snapshot(), *r);
        ASSERT_EQ(sink.sent().size(), sent_before + 1);
        EXPECT_EQ(sink.sent().back().event, "engine-state");
        EXPECT_EQ(sink.sent().back().payload, r->to_json());
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), fmt::format("illegal transition from {} via {}", state_name(from),
                                         event_of(ev).written()));
        // The comparison covers all fields, so a refused event that touched only the epoch or a
        // time would fail here too.
        EXPECT_EQ(cell.snapshot(), before);
        EXPECT_EQ(sink.sent().size(), sent_before);
      }
    }
  }
  // Guards the loops themselves: if a row of the table were never reached, or a state or event
  // were dropped from the arrays, the checks above could pass without covering it.
  EXPECT_EQ(legal_seen, 13);
}

TEST(EngineStateMachine, RejectedMoveKeepsEpochLogsAndSendsNothing) {
  test::LogCapture logs;
  test::RecordingEvents sink;
  EngineStateCell cell;
  auto r = cell.transition(sink, EngineEvent::mark_idle());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "illegal transition from idle via MarkIdle");
  EXPECT_TRUE(sink.sent().empty());
  auto warn = logs.matching(kStateMachineTarget, "[engine-state] illegal");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, spdlog::level::warn);
  EXPECT_EQ(warn[0].message, "[engine-state] illegal transition from idle via MarkIdle");

  // The refused event must not have used up a number, so the first accepted move still gets epoch
  // 1.
  auto ok = cell.transition(sink, EngineEvent::start("mixed"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->epoch, 1u);
  auto info = logs.matching(kStateMachineTarget, "[engine-state] idle -> starting");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message, "[engine-state] idle -> starting (epoch=1)");
  EXPECT_EQ(info[0].level, spdlog::level::info);
}

TEST(EngineStateMachine, WrittenFormsOfEvents) {
  const std::vector<std::pair<EngineEvent, std::string>> cases = {
      {EngineEvent::start("tun"), R"(Start { mode: "tun" })"},
      {EngineEvent::mark_running(), "MarkRunning"},
      {EngineEvent::stop(), "Stop"},
      {EngineEvent::mark_idle(), "MarkIdle"},
      {EngineEvent::fail("startup timeout"), R"(Fail { reason: "startup timeout" })"},
      {EngineEvent::rollback_to_running("mixed"), R"(RollbackToRunning { mode: "mixed" })"},
      {EngineEvent::clear_failure(), "ClearFailure"},
      {EngineEvent::fail("say \"hi\"\\ \n\t\r\x01 端口"),
       R"(Fail { reason: "say \"hi\"\\ \n\t\r\u{1} 端口" })"},
  };
  for (auto& [ev, text] : cases) EXPECT_EQ(ev.written(), text);

  test::RecordingEvents sink;
  EngineStateCell cell;
  // Checks that the refusal text carries the event's written form with its mode, not just the
  // event's bare name.
  drive_to(cell, sink, S::Running);
  auto r = cell.transition(sink, EngineEvent::start("tun"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(illegal transition from running via Start { mode: "tun" })");
}

TEST(EngineStateMachine, JsonFormHasKindFirstAndFieldsInOrder) {
  ManualClock clock;
  test::RecordingEvents sink;
  EngineStateCell cell(clock.fn());
  EXPECT_EQ(cell.snapshot().to_json().dump(), R"({"kind":"idle","epoch":0})");

  // The clock moves before each timed step, so a time kept from the previous state would show up
  // as a wrong number.
  clock.secs = 100;
  EXPECT_EQ(cell.transition(sink, EngineEvent::start("tun"))->to_json().dump(),
            R"({"kind":"starting","since":100,"epoch":1,"mode":"tun"})");
  clock.secs = 105;
  // The mode must survive although mark_running carries no text: it is copied from the starting
  // state.
  EXPECT_EQ(cell.transition(sink, EngineEvent::mark_running())->to_json().dump(),
            R"({"kind":"running","since":105,"epoch":2,"mode":"tun"})");
  clock.secs = 110;
  EXPECT_EQ(cell.transition(sink, EngineEvent::stop())->to_json().dump(),
            R"({"kind":"stopping","since":110,"epoch":3})");
  clock.secs = 111;
  EXPECT_EQ(cell.transition(sink, EngineEvent::fail("x"))->to_json().dump(),
            R"({"kind":"failed","reason":"x","at":111,"epoch":4})");
  clock.secs = 112;
  // A second failure while already failed replaces both reason and time, here x at 111 by y at
  // 112, and still counts as a move.
  EXPECT_EQ(cell.transition(sink, EngineEvent::fail("y"))->to_json().dump(),
            R"({"kind":"failed","reason":"y","at":112,"epoch":5})");
  EXPECT_EQ(cell.transition(sink, EngineEvent::clear_failure())->to_json().dump(),
            R"({"kind":"idle","epoch":6})");

  // Every payload sent is the JSON form of the state at that epoch.
  auto payloads = sink.payloads("engine-state");
  ASSERT_EQ(payloads.size(), 6u);
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(payloads[i]["epoch"], i + 1);
}

TEST(EngineStateMachine, ClockBefore1970GivesZeroTimes) {
  ManualClock clock;
  // The stamp would be -5000 without the clamp in now_seconds. Both since and at are checked, as
  // they are filled in different branches.
  clock.secs = -5000;
  test::RecordingEvents sink;
  EngineStateCell cell(clock.fn());
  EXPECT_EQ(cell.transition(sink, EngineEvent::start("mixed"))->since, 0);
  EXPECT_EQ(cell.transition(sink, EngineEvent::fail("r"))->at, 0);
}

TEST(EngineStateMachine, FailedSendStillStoresAndReturnsTheState) {
  test::LogCapture logs;
  test::RecordingEvents sink;
  // Makes emit return this text, which transition must log while keeping the state it has already
  // stored.
  sink.fail_with("window gone");
  EngineStateCell cell;
  auto r = cell.transition(sink, EngineEvent::start("mixed"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(cell.snapshot(), *r);
  auto err = logs.matching(kStateMachineTarget, "[engine-state] emit");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, spdlog::level::err);
  EXPECT_EQ(err[0].message, "[engine-state] emit engine-state failed: window gone");
}

// Transitions from many threads: every accepted move gets its own epoch, the epochs have no
// gaps, and the stored state carries the last one.
TEST(EngineStateMachine, ConcurrentTransitionsGetDistinctConsecutiveEpochs) {
  test::LogCapture quiet;
  test::RecordingEvents sink;
  EngineStateCell cell;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The thread number shifts the cycle, so thread 0 begins with start and thread 1 with
        // fail. Many of the 1600 attempts are illegal at the moment they run and are refused. How
        // many depends on scheduling, so the test counts successes instead of expecting a fixed
        // number.
        EngineEvent ev = (i + t) % 3 == 0   ? EngineEvent::start("mixed")
                         : (i + t) % 3 == 1 ? EngineEvent::fail("f")
                                            : EngineEvent::mark_idle();
        if (cell.transition(sink, ev).ok()) ++accepted;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> epochs;
  // Sends happen outside the cell's lock and may be recorded out of epoch order, so they are
  // gathered in a set, which sorts them.
  for (auto& p : sink.payloads("engine-state")) epochs.insert(p["epoch"].get<std::uint64_t>());
  // A repeated epoch would collapse in the set and make it smaller than the number of accepted
  // moves.
  ASSERT_EQ(epochs.size(), static_cast<std::size_t>(accepted.load()));
  if (!epochs.empty()) {
    EXPECT_EQ(*epochs.begin(), 1u);
    // With distinct values starting at 1, the last one equals the size only if none is skipped: 1,
    // 2, 4 would have size 3 but end in 4.
    EXPECT_EQ(*epochs.rbegin(), epochs.size());
  }
  EXPECT_EQ(cell.snapshot().epoch, static_cast<std::uint64_t>(accepted.load()));
}

}  // namespace
}  // namespace tavrix::core::engine
