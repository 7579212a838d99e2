// A process snapshot; every process whose full image path names the given file is terminated.
#include <windows.h>
#include <tlhelp32.h>

#include "platform/image_kill.hpp"
#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform {
namespace {

std::wstring normalised(std::wstring p) {
  for (auto& c : p) {
    if (c == L'/') c = L'\\';
  }
  std::wstring full(MAX_PATH * 4, L'\0');
  const DWORD n = ::GetFullPathNameW(p.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n > 0 && n < full.size()) p.assign(full.data(), n);
  ::CharLowerBuffW(p.data(), static_cast<DWORD>(p.size()));
  return p;
}

}  // namespace

util::Result<ImageKillReport> kill_by_image_path(const std::filesystem::path& image) {
  const std::wstring target = normalised(image.wstring());
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return util::error(win::os_error_text(::GetLastError()));
  ImageKillReport report;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    HANDLE proc = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    if (!proc) {
      // Without access its image cannot be read, so it is not known to match: left alone.
      continue;
    }
    wchar_t path[MAX_PATH * 4];
    DWORD len = MAX_PATH * 4;
    if (::QueryFullProcessImageNameW(proc, 0, path, &len) && normalised(std::wstring(path, len)) == target) {
      if (::TerminateProcess(proc, 1)) {
        ++report.killed;
      } else {
        ++report.failed;
      }
    }
    ::CloseHandle(proc);
  }
  ::CloseHandle(snap);
  return report;
}

}  // namespace tavrix::platform
