// TCP probes of a loopback port: a listener is present when a connect to 127.0.0.1 opens within
// the timeout (the connection is closed at once). Every failure, a timeout included, is an answer
// of false, never an exception.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "util/async.hpp"

namespace tavrix::core::engine {

// On the calling coroutine's executor.
util::Task<bool> probe_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// On the calling thread (synchronous commands, blocking-task threads).
bool probe_loopback_blocking(std::uint16_t port, std::chrono::milliseconds timeout);

using LoopbackProbe = std::function<util::Task<bool>(std::uint16_t, std::chrono::milliseconds)>;

}  // namespace tavrix::core::engine
