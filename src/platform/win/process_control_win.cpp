// Ending processes with "taskkill /F /PID <id>"; a failure carries the tool's own message.
// Identifying them with QueryFullProcessImageNameW on a handle opened for limited query access.
#include <windows.h>

#include <string>

#include "platform/process_control.hpp"
#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform {
namespace {

std::string utf8(const std::wstring& w) {
  // Answered here because the conversion fails on a length of zero.
  if (w.empty()) return {};
  // The first call only measures. The length is passed explicitly, so n counts no terminator and
  // the string gets the exact size.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Inner blanks stay: for ` a b\r\n` b is 1 and e is 3, so the three characters `a b` are kept.
// Text of blanks alone gives an empty string, which sends kill on to its next source.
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
    // The reason comes from the error output, then the normal output, then the exit code, so it is
    // never empty.
    std::string reason = trimmed(run->err);
    if (reason.empty()) reason = trimmed(run->out);
    if (reason.empty()) reason = "taskkill exit code " + std::to_string(run->exit_code);
    return util::error(std::move(reason));
  }
  std::uint32_t self_pid() const override { return ::GetCurrentProcessId(); }

  // Name and path stay empty when the process cannot be opened or queried.
  ProcessIdentity identify(std::uint32_t pid) override {
    ProcessIdentity id;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return id;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    const BOOL ok = ::QueryFullProcessImageNameW(h, 0, image.data(), &size);
    ::CloseHandle(h);
    if (!ok) return id;
    // On success size holds the characters written without the terminator; the rest of the buffer
    // is cut off.
    image.resize(size);
    id.path = utf8(image);
    auto slash = image.find_last_of(L"\\/");
    id.name = utf8(slash == std::wstring::npos ? image : image.substr(slash + 1));
    return id;
  }
};

}  // namespace

std::unique_ptr<ProcessControl> make_process_control() {
  return std::make_unique<TaskkillProcessControl>();
}

}  // namespace tavrix::platform
