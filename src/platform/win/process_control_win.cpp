// Ending processes with "taskkill /F /PID <id>"; a failure carries the tool's own message.
#include <windows.h>

#include <string>

#include "platform/process_control.hpp"
#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform {
namespace {

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

class TaskkillProcessControl : public ProcessControl {
 public:
  util::Status kill(std::uint32_t pid) override {
    auto run = win::run_console_tool(L"taskkill.exe", L"/F /PID " + std::to_wstring(pid));
    if (!run.ok()) return util::error(run.error());
    if (run->exit_code == 0) return {};
    std::string reason = trimmed(run->err);
    if (reason.empty()) reason = trimmed(run->out);
    if (reason.empty()) reason = "taskkill exit code " + std::to_string(run->exit_code);
    return util::error(std::move(reason));
  }
  std::uint32_t self_pid() const override { return ::GetCurrentProcessId(); }
};

}  // namespace

std::unique_ptr<ProcessControl> make_process_control() {
  return std::make_unique<TaskkillProcessControl>();
}

}  // namespace tavrix::platform
