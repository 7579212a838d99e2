// Engine start and stop for the child-process carrier (SystemProxy, ManualProxy).
//
// engine_start: under the engine lock, clears leftover listeners off the proxy and control ports,
// moves the state to starting, spawns "sing-box run -c <path> --disable-color" with its monitor,
// records it, points the system proxy at it in SystemProxy mode, waits the settle time and hands
// over to the readiness prober. A failure after the state change stops the engine, clears the
// record, moves to failed and answers the same text.
//
// engine_stop: under the engine lock, moves the state out of starting/running, undoes the carrier
// (platform_stop), clears the record, waits briefly for the proxy port to close and sends
// "status-changed" without payload. The `stop` command and the quit routine use it as it is.
//
// The engine and carrier must outlive every call and the tasks the calls start.
#pragma once

#include <string>

#include "core/engine/carrier.hpp"
#include "core/engine/runtime.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace tavrix::core::engine {

inline constexpr std::string_view kBackendLogEventName = "backend-log";

util::Task<util::Status> engine_start(EngineRuntime& engine, EngineCarrier& carrier, std::string path,
                                      ProxyMode mode);

util::Task<util::Status> engine_stop(EngineRuntime& engine, EngineCarrier& carrier);

// Raises the generation, marks the record as stopping and takes the child out; clears the system
// proxy in SystemProxy mode; kills the child, waits the kill wait and logs whether it still lives.
// Errors are for logging only.
util::Task<util::Status> platform_stop(EngineRuntime& engine, EngineCarrier& carrier);

// The failure road of a start that has moved the state to starting: undoes what the start did
// (platform_stop: the system proxy cleared in SystemProxy mode, the child killed), forgets the
// record and moves the state to failed with the reason. The caller holds the engine lock. Used by
// the start itself and by the readiness prober when the engine never answered.
util::Task<void> abandon_start(EngineRuntime& engine, EngineCarrier& carrier, const std::string& reason);

// Sends "backend-log" [code, message] to every window; a failed send is ignored.
void send_backend_log(EventSink& events, int code, std::string_view message);

}  // namespace tavrix::core::engine
