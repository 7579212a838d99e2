/*
 * Replaces the access list of a file or folder with one given as SDDL text. The two public
 * functions share the same steps and differ only in the text: it is parsed into a security
 * descriptor, the access list is taken from that, and the list is set on the path. A failure comes
 * back as an error that names the Windows call.
 */
#include "platform/private_file.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>


namespace tavrix::platform {
namespace {

std::string error_text(DWORD code) { return "Windows error " + std::to_string(code); }

util::Status apply_sddl(const std::filesystem::path& file, const char* text) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::string narrow(text);
  const std::wstring sddl(narrow.begin(), narrow.end());  // ASCII
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return util::error("ConvertStringSecurityDescriptorToSecurityDescriptorW: " + error_text(::GetLastError()));
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) {
    ::LocalFree(sd);
    return util::error("GetSecurityDescriptorDacl: " + error_text(::GetLastError()));
  }
  std::wstring path = file.wstring();
  // The protected flag stops entries from being inherited from the parent folder. Owner and group
  // are passed as null and stay as they are. The access list points into the descriptor, which is
  // therefore freed only after this call.
  const DWORD set = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (set != ERROR_SUCCESS) return util::error("SetNamedSecurityInfoW: " + error_text(set));
  return {};
}

}  // namespace

util::Status restrict_to_administrators(const std::filesystem::path& file) {
  return apply_sddl(file, kAdministratorsOnlySddl);
}

util::Status restrict_folder_to_administrators(const std::filesystem::path& folder) {
  return apply_sddl(folder, kAdministratorsOnlyFolderSddl);
}

}  // namespace tavrix::platform
