// How a test wants this engine to misbehave, read from the environment (see README.md).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavrix::standin {

struct RunBehaviour {
  enum class Kind { normal, exit, hang, crash, no_control, slow_control };
  Kind kind = Kind::normal;
  int exit_code = 0;         // exit
  std::uint32_t delay_ms = 0;  // exit, crash: after start; slow_control: before the control port opens
  // TAVRIX_STANDIN_SPLIT_STREAMS: every stream line goes out as two chunks, the second this many
  // milliseconds after the first, cut inside the first multi-byte character (else in the middle).
  std::optional<std::uint32_t> stream_split_ms;
  // TAVRIX_STANDIN_LOG_BURST: every `/logs` stream first sends this many numbered lines as fast as
  // the connection takes them ("burst line <i> of <n>"), then follows the log as usual.
  std::uint32_t log_burst = 0;
};

// Parses a TAVRIX_STANDIN_MODE value ("" or "normal", "exit:<code>[:<ms>]", "hang",
// "crash[:<ms>]", "no-control", "slow-control:<ms>").
util::Result<RunBehaviour> parse_run_behaviour(std::string_view text);

// The behaviour for `run`: TAVRIX_STANDIN_MODE_FILE (first line of that file, when it exists)
// wins over TAVRIX_STANDIN_MODE. Also reads TAVRIX_STANDIN_SPLIT_STREAMS and TAVRIX_STANDIN_LOG_BURST.
util::Result<RunBehaviour> run_behaviour_from_environment();

struct CheckBehaviour {
  enum class Kind { normal, fail, hang };
  Kind kind = Kind::normal;
};
util::Result<CheckBehaviour> check_behaviour_from_environment();  // TAVRIX_STANDIN_CHECK

// Answer of a delay test for one node: a delay in milliseconds, or a failure.
struct DelayAnswer {
  enum class Kind { delay, timeout, error };
  Kind kind = Kind::delay;
  std::uint32_t ms = 0;
};
// TAVRIX_STANDIN_DELAYS: "tag=120,other=timeout,third=error" (tags percent-encoded if they hold
// ',' or '=').
util::Result<std::map<std::string, DelayAnswer>> delays_from_environment();

// The delay a node answers when no override names it: fixed per tag, between 30 and 329 ms.
std::uint32_t default_delay_for(std::string_view tag);

std::string percent_decode(std::string_view text);

}  // namespace tavrix::standin
