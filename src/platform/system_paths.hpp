// Machine-wide paths: this program's executable, the temporary folder, the program-data folder and
// a protected folder under it for the TUN service.
//
// Windows: GetModuleFileNameW, GetTempPathW, SHGetKnownFolderPath(FOLDERID_ProgramData); the
// protected folder gets an explicit, protected DACL (SYSTEM and Administrators full control,
// Users read and execute, inherited by its content) and the owner Administrators, so that no
// unelevated user can place files there. Linux: /proc/self/exe, $TMPDIR (else /tmp), and for the
// program-data folder the stand-in seam: the environment variable ProgramData when it is set,
// else "ProgramData" under the stand-in system folder ($TAVRIX_STANDIN_SYSTEM_DIR, else
// ~/.local/state/tavrix-standin); the protected folder is created with mode 0755.
//
// Thread-safety: any thread, but not while another thread changes the environment.
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace tavrix::platform {

util::Result<std::filesystem::path> current_executable();
util::Result<std::filesystem::path> temp_folder();
util::Result<std::filesystem::path> program_data_folder();

// Creates `folder` with its missing parents; the folder itself (not its parents) gets the
// protected access rights above, also when it existed already. Failure: the system's text.
util::Status create_protected_folder(const std::filesystem::path& folder);

// The protected folder of the TUN service: <program data>\Tavrix\service (not created here).
util::Result<std::filesystem::path> tun_service_folder();

// The Linux stand-ins' system folder (service states, registry file, program data); Windows: empty.
std::filesystem::path standin_system_folder();

}  // namespace tavrix::platform
