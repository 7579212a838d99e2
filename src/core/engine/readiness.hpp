// The readiness prober: after a start has settled it knocks on the engine's control port until
// it answers (state running) or the deadline passes (state failed, "startup timeout"). A prober
// whose start was superseded (the state is no longer that start's starting state) ends quietly.
//
// A start that times out leaves nothing behind: under the engine lock, and only while the state is
// still that start's starting state, the prober takes the start's failure road (the engine child
// killed, the system proxy cleared, the record forgotten) before the state moves to failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/carrier.hpp"
#include "core/engine/port_probe.hpp"
#include "core/engine/runtime.hpp"
#include "util/async.hpp"

namespace tavrix::core::engine {

inline constexpr std::string_view kReadinessTarget = "velmo_sing_box_lib::engine::common::readiness";
inline constexpr std::string_view kStartupTimeout = "startup timeout";

// The task itself; `probe` defaults to the real loopback connect.
util::Task<void> readiness_probe(EngineRuntime& engine, EngineCarrier& carrier, std::uint64_t start_epoch,
                                 LoopbackProbe probe = {});

// Starts the task on the engine's executor and returns at once.
void spawn_readiness_probe(EngineRuntime& engine, EngineCarrier& carrier, std::uint64_t start_epoch);

// A span as written in log lines: 20s, 1.5s, 300ms.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace tavrix::core::engine
