// Machine-wide paths from the system: GetModuleFileNameW, GetTempPathW and the ProgramData known
// folder (not the environment, which a user can change). The protected folder gets an explicit
// owner and a protected DACL, so that inherited rights of ProgramData (where users may create
// files) do not reach it.
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/system_paths.hpp"
#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform {
namespace fs = std::filesystem;

namespace {
// Owner Administrators; SYSTEM and Administrators full control, Users read and execute, for the
// folder and everything in it; nothing inherited from above.
constexpr wchar_t kProtectedSddl[] =
    L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
}  // namespace

util::Result<fs::path> current_executable() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return util::error(win::os_error_text(::GetLastError()));
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return util::error("the executable's path is too long");
    buf.resize(buf.size() * 2);
  }
}

util::Result<fs::path> temp_folder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return util::error(win::os_error_text(::GetLastError()));
  return fs::path(std::wstring(buf, n));
}

util::Result<fs::path> program_data_folder() {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  if (FAILED(hr) || raw == nullptr) {
    if (raw != nullptr) ::CoTaskMemFree(raw);
    return util::error(fmt::format("cannot resolve the ProgramData folder: {}",
                                   win::os_error_text(static_cast<std::uint32_t>(hr))));
  }
  fs::path p(std::wstring{raw});
  ::CoTaskMemFree(raw);
  return p;
}

util::Status create_protected_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::error(ec.message());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return util::error(win::os_error_text(::GetLastError()));
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  std::wstring path = folder.wstring();
  const DWORD rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                               PROTECTED_DACL_SECURITY_INFORMATION,
                                           owner, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return util::error(win::os_error_text(rc));
  return {};
}

util::Result<fs::path> tun_service_folder() {
  auto base = program_data_folder();
  if (!base) return base;
  return *base / "Tavrix" / "service";
}

fs::path standin_system_folder() { return {}; }

}  // namespace tavrix::platform
