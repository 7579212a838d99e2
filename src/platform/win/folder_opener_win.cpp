// ShellExecuteExW "open" on the folder, with COM initialised on this thread for the shell's
// extensions. Only a folder is handed over: "open" on a file would start its default program.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <filesystem>
#include <system_error>

#include "platform/folder_opener.hpp"
#include "platform/win/console_tool_win.hpp"
#include "platform/win/startup_entries_win.hpp"

namespace tavrix::platform {

util::Status open_folder(const std::string& path) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // A thread whose COM is already set up another way (RPC_E_CHANGED_MODE) is fine as it is.
  struct ComScope {
    bool owned;
    ~ComScope() {
      if (owned) ::CoUninitialize();
    }
  } scope{SUCCEEDED(com)};

  const std::wstring target = win::to_wide(path);
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(target), ec))
    return util::error(win::os_error_text(ERROR_DIRECTORY));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return util::error(win::os_error_text(::GetLastError()));
  return {};
}

}  // namespace tavrix::platform
