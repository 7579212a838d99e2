/*
 * Starts child processes that inherit a chosen set of handles, and supplies the null device, the
 * system folder and UTF-8 text for code around such a start. create_process puts the standard
 * handles into an attribute list, passes it to CreateProcessW with the startup data and returns
 * the process information. The caller then owns the process and thread handles in it and must
 * close both.
 */
#include "platform/win/spawn_win.hpp"

#include <vector>

#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform::win {

util::Result<PROCESS_INFORMATION> create_process(const std::wstring& program, const std::wstring& command_line,
                                                 const StdHandles& handles, DWORD extra_flags,
                                                 const std::wstring& working_dir) {
  // The handle list names each handle once.
  std::vector<HANDLE> list;
  // Nulls are left out and repeats dropped: in = A, out = B, err = B gives {A, B}.
  for (HANDLE h : {handles.in, handles.out, handles.err}) {
    bool seen = false;
    for (HANDLE o : list) seen = seen || o == h;
    if (h != nullptr && !seen) list.push_back(h);
  }
  // This first call is expected to fail; it reports the number of bytes the list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return util::error(system_error_text(::GetLastError()));
  // Declared after `storage`, so it is destroyed first and the list is deleted while its buffer
  // still exists, on the error returns below as well.
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Cleanup() { ::DeleteProcThreadAttributeList(a); }
  } cleanup{attributes};
  // The attribute keeps a pointer to the array instead of a copy, so `list` must not change or go
  // away before the process is created.
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                   list.size() * sizeof(HANDLE), nullptr, nullptr))
    return util::error(system_error_text(::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = handles.in;
  si.StartupInfo.hStdOutput = handles.out;
  si.StartupInfo.hStdError = handles.err;
  si.lpAttributeList = attributes;

  // CreateProcessW may write into the command line, so it gets a writable copy with its own
  // terminator.
  std::vector<wchar_t> cmd(command_line.begin(), command_line.end());
  cmd.push_back(L'\0');
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | extra_flags;
  // Inheritance must be TRUE for the handle list to work; the list then narrows it to the handles
  // named there.
  if (!::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        working_dir.empty() ? nullptr : working_dir.c_str(), &si.StartupInfo, &pi))
    return util::error(system_error_text(::GetLastError()));
  return pi;
}

// The caller closes the handle. Failure gives INVALID_HANDLE_VALUE, not null, so a null test does
// not detect it.
HANDLE open_null_device() {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
}

std::wstring system_folder() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // Zero is a failure; a value of MAX_PATH or more is the size needed, with nothing usable in the
  // buffer. Both fall back to the usual location.
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
  return std::wstring(buf, n);
}

// The first conversion measures, the second writes. The explicit length keeps embedded nulls and
// adds no terminator: one UTF-16 unit for é becomes two bytes. A failed measurement gives an empty
// string.
std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace tavrix::platform::win
