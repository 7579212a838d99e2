// The engine state machine: the one record of what the engine is doing (idle, starting, running,
// stopping, failed). Everything that starts, watches or stops the engine moves it only through
// `transition`, which checks the move against a fixed table, stamps the new state with the next
// epoch, logs it and sends it to every window as "engine-state".
//
// Thread-safety: EngineStateCell may be used from any thread. Its lock is held only to copy or
// replace the state and is never held while an event is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "util/result.hpp"

namespace tavrix::core::engine {

inline constexpr std::string_view kStateMachineTarget =
    "velmo_sing_box_lib::engine::common::state_machine";
inline constexpr std::string_view kEngineStateEvent = "engine-state";

enum class EngineStateKind { Idle, Starting, Running, Stopping, Failed };

// "idle", "starting", "running", "stopping", "failed".
std::string_view state_name(EngineStateKind kind);

// One state with the fields its kind carries. `since` belongs to starting, running and stopping;
// `mode` to starting and running; `reason` and `at` to failed. Times are whole seconds since
// 1970-01-01 UTC.
struct EngineState {
  EngineStateKind kind = EngineStateKind::Idle;
  std::int64_t since = 0;
  std::uint64_t epoch = 0;
  std::string mode;
  std::string reason;
  std::int64_t at = 0;

  std::string_view name() const { return state_name(kind); }
  // Compact object tagged by "kind", then the kind's fields in declaration order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const EngineState&) const = default;
};

struct EngineEvent {
  enum class Kind { Start, MarkRunning, Stop, MarkIdle, Fail, RollbackToRunning, ClearFailure };
  Kind kind;
  std::string text;  // the mode of Start/RollbackToRunning, the reason of Fail

  static EngineEvent start(std::string mode) { return {Kind::Start, std::move(mode)}; }
  static EngineEvent mark_running() { return {Kind::MarkRunning, {}}; }
  static EngineEvent stop() { return {Kind::Stop, {}}; }
  static EngineEvent mark_idle() { return {Kind::MarkIdle, {}}; }
  static EngineEvent fail(std::string reason) { return {Kind::Fail, std::move(reason)}; }
  static EngineEvent rollback_to_running(std::string mode) {
    return {Kind::RollbackToRunning, std::move(mode)};
  }
  static EngineEvent clear_failure() { return {Kind::ClearFailure, {}}; }

  // As in error texts: MarkIdle, Start { mode: "tun" }, Fail { reason: "startup timeout" }.
  std::string written() const;
};

// The kind a legal (state, event) pair leads to; none for an illegal pair.
std::optional<EngineStateKind> next_state_kind(EngineStateKind current, EngineEvent::Kind event);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class EngineStateCell {
 public:
  // A new cell is idle with epoch 0. The clock stamps `since` and `at` (system clock by default).
  explicit EngineStateCell(WallClock clock = {});
  EngineStateCell(const EngineStateCell&) = delete;
  EngineStateCell& operator=(const EngineStateCell&) = delete;

  EngineState snapshot() const;

  // Applies the event. Answers the new state, or "illegal transition from {state} via {event}"
  // (nothing changes and nothing is sent then). After an accepted move the new state is sent as
  // "engine-state"; a failed send is logged and does not undo the move.
  util::Result<EngineState> transition(EventSink& events, const EngineEvent& event);

 private:
  std::int64_t now_seconds() const;

  mutable std::mutex mu_;
  EngineState state_;
  std::atomic<std::uint64_t> epoch_{0};
  WallClock clock_;
};

}  // namespace tavrix::core::engine
