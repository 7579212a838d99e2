// The process monitor of a child-process engine: every output line goes to the day's engine log
// file, standard-error lines also to AppData buffer 0 (process errors to buffer 1), port-conflict
// lines give warnings, and the engine's end is handled: clean-up, "status-changed" with the exit
// code and signal, and the state move.
//
// Which engine an end belongs to is decided by the engine generation captured at spawn: the
// clean-up (system proxy cleared, record cleared) and the state move apply while that generation
// is still current, so a crash after running clears a system proxy that points at a dead port,
// and an older engine's late exit never touches a newer start. The record is cleared only while
// it still holds the ended process. An end during a user's stop moves stopping to idle.
//
// The monitor handles an end under the engine lock: a start, stop or reload in progress finishes
// first, and the generation check, the clean-up and the state move then see one consistent
// picture (a check made outside the lock could pass just before a newer start moved the state,
// and then fail that start).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/carrier.hpp"
#include "core/engine/engine_logs.hpp"
#include "core/engine/runtime.hpp"
#include "util/async.hpp"

namespace tavrix::core::engine {

// {"code": n|null, "signal": n|null}
nlohmann::ordered_json process_exit_payload(std::optional<int> code, std::optional<int> signal);


// Logs a warning for a standard-error line that shows a port conflict.
void classify_output_line(std::uint32_t pid, std::string_view line);

struct TerminationContext {
  ProxyMode mode;                     // the mode the engine was started in
  std::optional<std::uint32_t> pid;   // the child's id; absent for the TUN service
  std::optional<int> code;
  std::optional<int> signal;
  std::uint64_t start_epoch = 0;      // the state's epoch right after the start's Start
  std::uint64_t start_generation = 0; // ENGINE_GENERATION right after that start raised it
};

// Clean-up, "status-changed" and the state move for an engine that ended. The caller holds the
// engine lock.
util::Task<void> handle_process_termination(EngineRuntime& engine, EngineCarrier& carrier,
                                            TerminationContext ctx);

struct MonitoredChild {
  std::shared_ptr<ChildEventQueue> events;
  std::uint32_t pid = 0;
  ProxyMode mode = ProxyMode::SystemProxy;
  std::uint64_t start_epoch = 0;
  std::uint64_t start_generation = 0;
};

// Prepares the log folder and today's file on a blocking-task thread (tidying the folder), then
// starts the monitor task and returns. The engine and carrier must outlive the task.
util::Task<void> attach_singbox_monitor(EngineRuntime& engine, EngineCarrier& carrier, MonitoredChild child);

}  // namespace tavrix::core::engine
