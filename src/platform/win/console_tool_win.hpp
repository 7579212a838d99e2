// Runs one of the Windows console tools from the system folder (netstat, taskkill, ...) and
// captures what it prints. The tool is always taken from the system folder, never looked up
// through the current folder or PATH.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace tavrix::platform::win {

struct ToolRun {
  std::uint32_t exit_code = 0;
  std::string out;  // standard output, as UTF-8 (invalid sequences replaced)
  std::string err;  // standard error, likewise
};

// `tool` is the file name in the system folder ("netstat.exe"); `args` the rest of the command
// line, already quoted. Waits for the tool to end. Fails with the system's error text when the
// tool cannot be started.
util::Result<ToolRun> run_console_tool(const std::wstring& tool, const std::wstring& args);

// The text of a Windows error code.
std::string system_error_text(std::uint32_t code);

// The same text, or "system error N" when Windows has none, followed by " (os error N)".
std::string os_error_text(std::uint32_t code);

}  // namespace tavrix::platform::win
