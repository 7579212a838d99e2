#include "platform/detached_process.hpp"

#include <windows.h>

#include <vector>

#include "platform/win/console_tool_win.hpp"
#include "platform/win/startup_entries_win.hpp"

namespace tavrix::platform {
namespace {

// A name without a folder part is looked up the way the system looks up a program (the program's
// folder, the system folders, then PATH), with ".exe" added when it has no extension.
util::Result<std::wstring> resolve_program(const std::wstring& name) {
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return util::error(win::system_error_text(::GetLastError()));
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(n + 1);
  }
}

}  // namespace

// The child has no console and inherits no handle of this process; it is not waited for, so both
// of its handles are closed at once.
util::Status start_detached(const std::string& program, const std::vector<std::string>& args) {
  auto resolved = resolve_program(win::to_wide(program));
  if (!resolved) return util::error(resolved.error());
  std::wstring line = L"\"" + *resolved + L"\"";
  for (const auto& a : args) line += L" " + win::quote_command_argument(win::to_wide(a));
  std::vector<wchar_t> cmd(line.begin(), line.end());
  cmd.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(resolved->c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si,
                        &pi))
    return util::error(win::system_error_text(::GetLastError()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace tavrix::platform
