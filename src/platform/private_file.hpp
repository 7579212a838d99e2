// Files of the privileged side (the TUN service's logs, the elevated helper's logs): only the
// system account and the administrators may read or change them.
//
// Windows: the file gets a protected DACL (nothing inherited from its folder) with full access
// for SYSTEM and the built-in Administrators and no other entry. Linux: mode 0600 (the stand-in
// privileged side runs as root).
//
// Thread-safety: any thread. Failure: the system's error text; the file is left as it was.
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace tavrix::platform {

inline constexpr const char* kAdministratorsOnlySddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
// For a folder: the same entries, inherited by everything created in it.
inline constexpr const char* kAdministratorsOnlyFolderSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

util::Status restrict_to_administrators(const std::filesystem::path& file);
// The same for a folder and what is created in it later (Linux: mode 0700).
util::Status restrict_folder_to_administrators(const std::filesystem::path& folder);

}  // namespace tavrix::platform
