// Configuration reload of a running engine, the effective configuration, and the engine version.
//
// reload_config (under the engine lock): in the child-process modes the recorded child is asked
// to read its configuration again; in SystemProxy mode the system proxy is then pointed at the
// proxy port once more after the rebind wait. The state machine and the record are not changed.
//
// read_effective_config: the text of the configuration the engine runs (config.json in the
// configuration folder for the child-process modes), read on a blocking-task thread.
//
// engine_version: the standard output of "sing-box version", each line followed by a line feed.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/engine/carrier.hpp"
#include "core/engine/runtime.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace tavrix::core::engine {

inline constexpr std::string_view kReloadedText = "Configuration reloaded successfully";

// Stores now as the last reload and answers the time since the previous one (none the first time).
std::optional<std::chrono::milliseconds> elapsed_since_last_reload(EngineCarrier& carrier);

util::Task<util::Result<std::string>> reload_config(EngineRuntime& engine, EngineCarrier& carrier);

util::Task<util::Result<std::string>> read_effective_config(EngineRuntime& engine, EngineCarrier& carrier);

util::Task<util::Result<std::string>> engine_version(EngineRuntime& engine, EngineCarrier& carrier);

}  // namespace tavrix::core::engine
