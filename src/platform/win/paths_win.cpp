// The application's folders from the shell's known folders (RoamingAppData, LocalAppData) and the
// running executable's folder from GetModuleFileNameW. Paths are wide here, at the Windows API;
// std::filesystem::path keeps them so, and the rest of the program reads them as UTF-8.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

util::Result<fs::path> known_folder(REFKNOWNFOLDERID id, const char* name) {
  PWSTR raw = nullptr;
  // KF_FLAG_DONT_VERIFY: the folder is computed, not created or checked.
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  if (FAILED(hr) || raw == nullptr) {
    if (raw != nullptr) ::CoTaskMemFree(raw);
    return util::error(fmt::format("cannot resolve the {} folder: {}", name,
                                   win::os_error_text(static_cast<std::uint32_t>(hr))));
  }
  fs::path p(std::wstring{raw});
  ::CoTaskMemFree(raw);
  return p;
}

util::Result<fs::path> executable_folder() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return util::error(fmt::format("cannot resolve the executable's path: {}", win::os_error_text(::GetLastError())));
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n)).parent_path();
    if (buf.size() >= 32768) return util::error("cannot resolve the executable's path: it is too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

util::Result<AppPaths> resolve_app_paths(std::string_view identifier) {
  if (identifier.empty() || identifier.find_first_of("/\\:") != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return util::error(fmt::format("invalid application identifier `{}`", identifier));
  }
  const fs::path id(std::u8string(identifier.begin(), identifier.end()));
  AppPaths out;
  auto local = known_folder(FOLDERID_LocalAppData, "LocalAppData");
  if (!local) return util::error(local.error());
  out.log_dir = *local / id / "logs";
  auto roaming = known_folder(FOLDERID_RoamingAppData, "RoamingAppData");
  if (!roaming) return util::error(roaming.error());
  out.data_dir = *roaming / id;
  out.cache_dir = *local / id;
  out.config_dir = *roaming / id;
  out.local_data_dir = *local / id;
  auto exe = executable_folder();
  if (!exe) return util::error(exe.error());
  out.exe_dir = *exe;
  return out;
}

// NTFS and FAT name a file the same in any letter case.
bool file_names_ignore_case() { return true; }

}  // namespace tavrix::platform
