// Test controls read from the top-level key "x_stand_in" of the configuration being run, so that
// a test can make one engine run misbehave without touching the environment of the application
// that starts it:
//
//   "x_stand_in": {
//     "control_delay_ms": 300,        the control interface opens that long after the start line
//     "no_control": true,             the control interface never opens
//     "exit": {"code": 1, "after_ms": 200},   start fully, then exit with that code
//     "stdout": ["line", ...],        lines printed on standard output once started
//     "stderr": ["line", ...],        lines printed on standard error once started
//     "fail_check": true,             `check` rejects the file
//     "hold_ports_ms": 60000,         a grandchild keeps the listeners (and the output pipes) open
//                                     for that long after this process has ended (on Windows
//                                     the output pipes only)
//     "split_writes_ms": 50,          each stdout/stderr line goes out in two writes, the second
//                                     that long after the first
//     "stdout_unterminated": "text",  written to standard output without a line feed, last
//     "report_control_open": "FILE"   writes the monotonic clock in nanoseconds to FILE when the
//                                     control interface has opened (for benchmarks)
//   }
//
// These win over TAVRIX_STANDIN_MODE. SIGHUP reads the file again (the reload of a running engine);
// an "exit" found then makes the running engine exit as asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "behaviour.hpp"
#include "util/result.hpp"

namespace tavrix::standin {

struct TestControls {
  std::optional<RunBehaviour> behaviour;
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  bool fail_check = false;
  std::optional<std::uint32_t> hold_ports_ms;
  std::optional<std::uint32_t> split_writes_ms;
  std::string stdout_unterminated;
  std::string report_control_open;
};

// The controls of a configuration file; none when it has no "x_stand_in" (or cannot be read: the
// configuration loader reports that). An unknown key or a wrong type is an error.
util::Result<TestControls> load_test_controls(const std::string& config_path);

// Prints the lines, starts the port-holding grandchild and writes the report, as asked; called
// once the listeners are open.
void apply_started_controls(const TestControls& controls);

// Where there is no fork (Windows) the port-holding grandchild is this program started again
// with this verb, the parent's process id and the milliseconds to hold on after the parent ended.
inline constexpr std::string_view kHoldPipesVerb = "x-stand-in-hold-pipes";
int hold_pipes_command(const std::string& parent_pid, const std::string& hold_ms);

}  // namespace tavrix::standin
