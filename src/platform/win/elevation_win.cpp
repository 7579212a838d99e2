// ShellExecuteExW with the "runas" verb, hidden, and an unlimited wait for the started program.
#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "platform/elevation.hpp"
#include "platform/win/console_tool_win.hpp"
#include "platform/win/startup_entries_win.hpp"

namespace tavrix::platform {

// Blocks the calling thread until the started program ends. The result is its exit code, an empty
// optional when the start worked but gave no process handle to wait on, or an error when the
// start, the wait or the exit code query failed.
util::Result<std::optional<std::uint32_t>> run_elevated(const std::string& program,
                                                        const std::string& parameters) {
  // The system takes both as C strings: a NUL would end them early.
  if (program.find('\0') != std::string::npos || parameters.find('\0') != std::string::npos) {
    return util::error("ShellExecuteExW failed: the command line contains a NUL character");
  }
  const std::wstring file = win::to_wide(program);
  const std::wstring params = win::to_wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Asks for the process handle in hProcess, which the wait and the exit code below depend on. The
  // handle is then ours, so each path after the null check closes it.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (!::ShellExecuteExW(&info)) {
    return util::error("ShellExecuteExW failed: " + win::os_error_text(::GetLastError()));
  }
  if (info.hProcess == nullptr || info.hProcess == INVALID_HANDLE_VALUE) {
    return std::optional<std::uint32_t>();
  }
  const DWORD wait = ::WaitForSingleObject(info.hProcess, INFINITE);
  if (wait != WAIT_OBJECT_0) {
    ::CloseHandle(info.hProcess);
    return util::error(fmt::format("WaitForSingleObject returned WAIT_EVENT({})", wait));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(info.hProcess, &code)) {
    // Saved before CloseHandle, which could replace the thread's last error.
    const DWORD err = ::GetLastError();
    ::CloseHandle(info.hProcess);
    return util::error("GetExitCodeProcess failed: " + win::os_error_text(err));
  }
  ::CloseHandle(info.hProcess);
  return std::optional<std::uint32_t>(code);
}

// Asks the token of this process. False also covers a token that could not be opened or queried,
// so it does not prove that the process lacks elevation.
bool running_elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  ::CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

}  // namespace tavrix::platform
