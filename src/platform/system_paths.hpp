// Machine-wide paths: this program's executable, the temporary folder, the program-data folder and
// a protected folder under it for the TUN service.
//
// Windows: GetModuleFileNameW, GetTempPathW, SHGetKnownFolderPath(FOLDERID_ProgramData); a
// protected folder gets an explicit, protected DACL (SYSTEM and Administrators full control,
// Users read and execute, inherited by its content) and the owner Administrators, so that no
// unelevated user can place, rename or replace anything there. Linux: /proc/self/exe, $TMPDIR
// (else /tmp), and for the program-data folder the stand-in seam: the environment variable
// ProgramData when it is set, else "ProgramData" under the stand-in system folder
// ($TAVRIX_STANDIN_SYSTEM_DIR, else ~/.local/state/tavrix-standin); a protected folder there is
// owned by root or by the (stand-in elevated) process's own user and has mode 0755.
//
// Thread-safety: any thread, but not while another thread changes the environment.
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace tavrix::platform {

util::Result<std::filesystem::path> current_executable();
util::Result<std::filesystem::path> temp_folder();
util::Result<std::filesystem::path> program_data_folder();

// Creates base/relative. `base` is created when missing but otherwise left alone (it is the
// system's, for example ProgramData: never checked). Each folder of `relative`, from the outside
// in, is ours: one found as a reparse point (Linux: a symbolic link), as something other than a
// folder, or owned by anyone but Administrators or SYSTEM (Linux: root or this process's user) is
// renamed to "<name>.untrusted-<Unix ms>" beside itself and created anew; then it gets the owner
// and the protected access rights above, which are read back and checked (owner, protection,
// and no right to change anything for other trustees; Linux: owner, folder, mode 0755). The
// checks and changes go through one handle opened without following a reparse point, so the
// folder cannot be swapped between them. Needs administrator rights on Windows. Failure: a text
// naming the folder and the step.
util::Status create_protected_folder(const std::filesystem::path& base, const std::filesystem::path& relative);
// The same for one folder: create_protected_folder(folder.parent_path(), folder.filename()).
util::Status create_protected_folder(const std::filesystem::path& folder);

// The protected folder of the TUN service: <program data>\Tavrix\service (not created here).
util::Result<std::filesystem::path> tun_service_folder();
// Creates it: create_protected_folder(<program data>, Tavrix\service), so that Tavrix is protected
// as well as service. Answers its path.
util::Result<std::filesystem::path> create_tun_service_folder();

// The Linux stand-ins' system folder (service states, registry file, program data); Windows: empty.
std::filesystem::path standin_system_folder();

}  // namespace tavrix::platform
