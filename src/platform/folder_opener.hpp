// Shows a folder in the desktop's file manager (Windows: the shell's "open" verb on the folder,
// with COM initialised on the calling thread; Linux: xdg-open). The path is UTF-8 text. On
// Windows only an existing folder is handed over, never a file ("open" on a file would start its
// default program); anything else is refused with the system's "directory name is invalid".
//
// Thread-safety: any thread; returns once the hand-off was made, without waiting for the file
// manager. Failure: the system's error text (for example a path that names no folder).
#pragma once

#include <string>

#include "util/result.hpp"

namespace tavrix::platform {

util::Status open_folder(const std::string& path);

}  // namespace tavrix::platform
