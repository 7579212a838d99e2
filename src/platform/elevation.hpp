// Running a program as administrator and waiting for it; telling whether this process runs
// elevated.
//
// Windows: ShellExecuteExW with the "runas" verb (the user may be asked), hidden, then an
// unlimited wait and the exit code. Linux: a stand-in that starts the program directly, marked as
// elevated for the stand-ins of the service manager and the registry (the environment variable
// TAVRIX_STANDIN_ELEVATED=1), splitting the parameter text by the Windows command-line rules; it
// can be told to play a user who declines (TAVRIX_STANDIN_ELEVATION=decline).
//
// Thread-safety: any thread; run_elevated blocks until the program has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tavrix::platform {

// Starts `program` elevated with the parameter text `parameters` (already quoted by the Windows
// rules) and waits for it. Answers its exit code, or no code when the system gave no process to
// wait for. Failure texts: "ShellExecuteExW failed: {}" (also when the user declines),
// "WaitForSingleObject returned WAIT_EVENT({})", "GetExitCodeProcess failed: {}". A program or
// parameter text holding a NUL character is refused ("ShellExecuteExW failed: the command line
// contains a NUL character") before anything starts.
util::Result<std::optional<std::uint32_t>> run_elevated(const std::string& program,
                                                        const std::string& parameters);

// Whether this process runs with administrator rights. Linux stand-in: only the mark above counts
// (not root), so that tests run as root still take the unelevated road.
bool running_elevated();

}  // namespace tavrix::platform
