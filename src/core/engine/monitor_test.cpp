/*
 * Drives handle_process_termination, process_exit_payload and classify_output_line directly,
 * without spawning an engine. The termination table builds a fresh runtime per case, brings the
 * state, the process record and the engine generation to the wanted point, runs the coroutine to
 * its end and compares the proxy clearing, the record, the emitted event and the final state with
 * the row. The epoch and generation handed to the handler are those read right after the first
 * start, so what a case changes afterwards decides whether the end counts as current or stale. The
 * two other tests compare exact JSON text and the warning chosen for an output line.
 */
#include "core/engine/monitor.hpp"

#include <future>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/fakes/fake_port_listeners.hpp"
#include "support/fakes/fake_process_control.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/fakes/recording_events.hpp"

namespace tavrix::core::engine {
namespace {

// Blocks the test thread until the task has finished on the runtime's executor. The lambda uses
// `task` and `done` by reference, which works because this frame waits in get() until the value is
// set.
void run(util::Runtime& rt, util::Task<void> task) {
  std::promise<void> done;
  util::asio::co_spawn(
      rt.executor(),
      [&]() -> util::Task<void> {
        co_await std::move(task);
        done.set_value();
      },
      util::asio::detached);
  done.get_future().get();
}

// An engine child that is nothing but a process id, enough for the record to report a child_pid.
struct FakeChild : EngineChild {
  explicit FakeChild(std::uint32_t p) : p_(p) {}
  std::uint32_t pid() const override { return p_; }
  std::uint32_t p_;
};

// Members are built in declaration order. `engine` takes the executor of `rt` and the addresses of
// the event recorder, the listeners and the process control, so these have to stay above it.
struct Fixture {
  test::LogCapture logs;
  util::Runtime rt{2, 1};
  test::RecordingEvents events;
  std::shared_ptr<AppData> data = std::make_shared<AppData>();
  test::FakePortListeners listeners;
  test::FakeProcessControl processes;
  EngineRuntime engine{EngineDeps{rt.executor(), &events, data, &listeners, &processes}};
  int unset_calls = 0;
  EngineCarrier carrier;
  Fixture() {
    // Counts the calls and answers with a default Status, so a row can tell whether the system
    // proxy was cleared.
    carrier.unset_proxy = [this] {
      ++unset_calls;
      return util::Status{};
    };
  }
};

// Which engine an end belongs to, and what it then cleans up and moves. The ended engine is pid
// 100, started in `mode`; the record, the state and the generation are as the case arranges.
TEST(HandleProcessTermination, DecisionsByGenerationRecordAndState) {
  // What happens between the start of engine 100 and its end. `Nothing` leaves the state at
  // starting.
  enum class Then { Nothing, Running, StoppedByUser, NewerStart };
  struct Case {
    const char* name;
    ProxyMode mode;
    Then then;
    bool recorded;  // the record holds pid 100 with `mode` (else: nothing recorded)
    std::optional<int> code;
    std::optional<int> signal;
    int unset_calls;
    bool record_cleared;
    std::string final_state;
    std::string reason;
  };
  const auto S = ProxyMode::SystemProxy;
  const auto M = ProxyMode::ManualProxy;
  // Code 0 takes a running engine to idle with no reason, code 1 to failed. Without a code the
  // reason shows -1, while the event payload keeps null.
  const std::vector<Case> cases = {
      {"crash while running clears the system proxy and the record", S, Then::Running, true, 1, {}, 1, true,
       "failed", "sing-box exited unexpectedly (code=1)"},
      {"clean exit while running", S, Then::Running, true, 0, {}, 1, true, "idle", ""},
      {"end while still starting", S, Then::Nothing, true, 1, {}, 1, true, "failed",
       "sing-box exited unexpectedly (code=1)"},
      {"end before the record shows the engine", S, Then::Nothing, false, 1, {}, 0, false, "failed",
       "sing-box exited unexpectedly (code=1)"},
      {"ended by a signal: no code", S, Then::Running, true, {}, 9, 1, true, "failed",
       "sing-box exited unexpectedly (code=-1)"},
      {"manual proxy crash leaves the system proxy alone", M, Then::Running, true, 1, {}, 0, true, "failed",
       "sing-box exited unexpectedly (code=1)"},
      {"user stop: the stop cleans up, the monitor only ends the stopping", S, Then::StoppedByUser, true, 0, {}, 0,
       false, "idle", ""},
      {"an older engine's end never touches a newer start", S, Then::NewerStart, true, 1, {}, 0, false, "starting",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto& e = f.engine;
    ASSERT_TRUE(e.transition(EngineEvent::start("mixed")).ok());
    const auto start_epoch = e.snapshot().epoch;
    const auto generation = e.bump_engine_generation();
    if (c.recorded) {
      auto pm = e.lock_process_manager();
      pm->child = std::make_shared<FakeChild>(100);
      pm->mode = std::make_shared<const ProxyMode>(c.mode);
      pm->config_path = std::make_shared<const std::string>("/cfg/config.json");
    }
    switch (c.then) {
      case Then::Nothing:
        break;
      case Then::Running:
        ASSERT_TRUE(e.transition(EngineEvent::mark_running()).ok());
        break;
      // The steps of a user's stop, in order: stopping, a raised generation, the child taken out.
      // The end then carries an older generation, so the proxy is not cleared and the mode stays
      // recorded, yet the state still goes to idle.
      case Then::StoppedByUser: {
        ASSERT_TRUE(e.transition(EngineEvent::mark_running()).ok());
        ASSERT_TRUE(e.transition(EngineEvent::stop()).ok());
        e.bump_engine_generation();
        auto pm = e.lock_process_manager();
        pm->is_stopping = true;
        pm->child.reset();  // taken out by the stop
        break;
      }
      // The first start is closed with mark_idle before the second one, which raises the
      // generation and records pid 200. The late end of pid 100 has to leave both the record and
      // the starting state as they are.
      case Then::NewerStart: {
        ASSERT_TRUE(e.transition(EngineEvent::mark_idle()).ok());
        ASSERT_TRUE(e.transition(EngineEvent::start("mixed")).ok());
        e.bump_engine_generation();
        auto pm = e.lock_process_manager();
        pm->child = std::make_shared<FakeChild>(200);
        break;
      }
    }
    // Taken after the arrangement, so a row that keeps the record compares with what the case set
    // up, such as child_pid 200 for the newer start.
    const auto recorded_before = e.process_manager_snapshot();

    run(f.rt, handle_process_termination(e, f.carrier, {c.mode, 100, c.code, c.signal, start_epoch, generation}));

    EXPECT_EQ(f.unset_calls, c.unset_calls);
    auto after = e.process_manager_snapshot();
    if (c.record_cleared) {
      EXPECT_FALSE(after.mode);
      EXPECT_FALSE(after.child_pid);
    } else {
      EXPECT_EQ(after.mode, recorded_before.mode);
      EXPECT_EQ(after.child_pid, recorded_before.child_pid);
    }
    // One event is expected in each row, stale ends included: it tells of the process that ended,
    // whatever happens to the state.
    auto status = f.events.payloads("status-changed");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], process_exit_payload(c.code, c.signal));
    auto state = e.snapshot();
    EXPECT_EQ(state.name(), c.final_state);
    EXPECT_EQ(state.reason, c.reason);
  }
}

// An ordered_json dumps its members in insertion order, so comparing the text also fixes the order
// of the keys.
TEST(ProcessExitPayload, KeysInOrderWithNulls) {
  EXPECT_EQ(process_exit_payload(1, std::nullopt).dump(), R"({"code":1,"signal":null})");
  EXPECT_EQ(process_exit_payload(std::nullopt, 15).dump(), R"({"code":null,"signal":15})");
}

TEST(ClassifyOutputLine, PortConflictWarnings) {
  struct Case {
    std::string line;
    std::string warning;  // empty: none
  };
  // Letter case does not matter, as the first row shows. An address in use gives BIND FAILED,
  // another bind error gives the listener prefix, and a listen line without an error gives
  // nothing.
  const std::vector<Case> cases = {
      {"FATAL start inbound: Listen TCP 127.0.0.1:6789: BIND: Address Already In Use",
       "[sing-box] pid=7 BIND FAILED: "},
      {"listen tcp 127.0.0.1:6789: bind: permission denied", "[sing-box] pid=7 listener error: "},
      {"error: EADDRINUSE", "[sing-box] pid=7 BIND FAILED: "},
      {"listen tcp 127.0.0.1:6789 started", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh capture per row, so the count below sees only this line's warnings.
    test::LogCapture logs;
    classify_output_line(7, c.line);
    auto warnings = logs.matching("velmo_sing_box_lib::core::monitor", "[sing-box] pid=7");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, c.warning + c.line);
      EXPECT_EQ(warnings[0].level, spdlog::level::warn);
    }
  }
}

}  // namespace
}  // namespace tavrix::core::engine
