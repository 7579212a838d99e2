/*
 * Decides which engine moves are legal and keeps the current state. The transition method looks
 * the move up in a pure table function, builds the new state with its epoch and time, stores it
 * and then sends its JSON form to the event sink. Lookup, epoch and store happen under one lock,
 * so two threads can't both act on the same old state. A refused move returns its error text
 * before an epoch is taken.
 */
#include "core/engine/state_machine.hpp"

#include "core/engine/written.hpp"
#include "util/log.hpp"

namespace tavrix::core::engine {

std::string_view state_name(EngineStateKind kind) {
  switch (kind) {
    case EngineStateKind::Idle: return "idle";
    case EngineStateKind::Starting: return "starting";
    case EngineStateKind::Running: return "running";
    case EngineStateKind::Stopping: return "stopping";
    case EngineStateKind::Failed: return "failed";
  }
  return "idle";
}

// The keys come out in the order they are assigned here because ordered_json keeps insertion
// order, so moving an assignment changes the text sent to the windows.
nlohmann::ordered_json EngineState::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = std::string(name());
  switch (kind) {
    case EngineStateKind::Idle:
      j["epoch"] = epoch;
      break;
    case EngineStateKind::Starting:
    case EngineStateKind::Running:
      j["since"] = since;
      j["epoch"] = epoch;
      j["mode"] = mode;
      break;
    case EngineStateKind::Stopping:
      j["since"] = since;
      j["epoch"] = epoch;
      break;
    case EngineStateKind::Failed:
      j["reason"] = reason;
      j["at"] = at;
      j["epoch"] = epoch;
      break;
  }
  return j;
}

std::string EngineEvent::written() const {
  switch (kind) {
    case Kind::Start: return fmt::format("Start {{ mode: {} }}", quote_text(text));
    case Kind::MarkRunning: return "MarkRunning";
    case Kind::Stop: return "Stop";
    case Kind::MarkIdle: return "MarkIdle";
    case Kind::Fail: return fmt::format("Fail {{ reason: {} }}", quote_text(text));
    case Kind::RollbackToRunning: return fmt::format("RollbackToRunning {{ mode: {} }}", quote_text(text));
    case Kind::ClearFailure: return "ClearFailure";
  }
  return {};
}

// Stop is legal only from Running, so a start that is given up leaves Starting through MarkIdle or
// Fail. Fail on Failed is accepted and replaces the reason and time under a new epoch.
std::optional<EngineStateKind> next_state_kind(EngineStateKind current, EngineEvent::Kind event) {
  using S = EngineStateKind;
  using E = EngineEvent::Kind;
  switch (current) {
    case S::Idle:
      if (event == E::Start) return S::Starting;
      break;
    case S::Starting:
      if (event == E::MarkRunning) return S::Running;
      if (event == E::MarkIdle) return S::Idle;
      if (event == E::Fail) return S::Failed;
      break;
    case S::Running:
      if (event == E::Stop) return S::Stopping;
      if (event == E::MarkIdle) return S::Idle;
      if (event == E::Fail) return S::Failed;
      break;
    case S::Stopping:
      if (event == E::MarkIdle) return S::Idle;
      if (event == E::Fail) return S::Failed;
      if (event == E::RollbackToRunning) return S::Running;
      break;
    case S::Failed:
      if (event == E::Start) return S::Starting;
      if (event == E::Fail) return S::Failed;
      if (event == E::ClearFailure) return S::Idle;
      break;
  }
  return std::nullopt;
}

EngineStateCell::EngineStateCell(WallClock clock) : clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a missing clock is replaced before the first stamp.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

EngineState EngineStateCell::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::int64_t EngineStateCell::now_seconds() const {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which is reported as 0.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

util::Result<EngineState> EngineStateCell::transition(EventSink& events, const EngineEvent& event) {
  // Built from defaults rather than copied, so fields of the old kind, such as a failure reason,
  // don't leak into the new state.
  EngineState next;
  {
    std::lock_guard lock(mu_);
    auto kind = next_state_kind(state_.kind, event.kind);
    if (!kind) {
      std::string text =
          fmt::format("illegal transition from {} via {}", state_.name(), event.written());
      util::log::warn(kStateMachineTarget, "[engine-state] {}", text);
      return util::error(std::move(text));
    }
    next.kind = *kind;
    // fetch_add returns the old value, hence the + 1: the first accepted move turns 0 into epoch
    // 1.
    next.epoch = epoch_.fetch_add(1) + 1;
    switch (next.kind) {
      case EngineStateKind::Idle:
        break;
      case EngineStateKind::Starting:
        next.since = now_seconds();
        next.mode = event.text;
        break;
      case EngineStateKind::Running:
        next.since = now_seconds();
        // MarkRunning keeps the mode of the start; a rollback names its own.
        next.mode = event.kind == EngineEvent::Kind::MarkRunning ? state_.mode : event.text;
        break;
      case EngineStateKind::Stopping:
        next.since = now_seconds();
        break;
      case EngineStateKind::Failed:
        next.reason = event.text;
        next.at = now_seconds();
        break;
    }
    util::log::info(kStateMachineTarget, "[engine-state] {} -> {} (epoch={})", state_.name(),
                    next.name(), next.epoch);
    state_ = next;
  }
  // With the lock released, two threads may send in a different order from their epochs, so a
  // receiver has to compare epochs to find the newest state. The returned state can likewise be
  // outdated already.
  std::string err = events.emit(kEngineStateEvent, next.to_json());
  if (!err.empty()) {
    util::log::error(kStateMachineTarget, "[engine-state] emit {} failed: {}", kEngineStateEvent,
                     err);
  }
  return next;
}

}  // namespace tavrix::core::engine
