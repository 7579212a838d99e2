// Writes of user files: the new content goes to a temporary file in the same folder, is flushed,
// and is then renamed over the target, so a reader sees the old file or the new one, never half.
//
// Files that hold the user's secrets (the engine configuration with its control secret and
// credentials, the settings store, the subscription database) are written with
// FileAccess::OwnerOnly: on POSIX systems such a file is created 0600 and every folder created
// for it 0700, whatever the process's umask allows (the umask can only narrow it further).
// Folders that exist already keep their mode. On Windows the flag changes nothing: the user's
// profile folders that hold these files are private to the user already.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace tavrix::util {

enum class FileAccess {
  Default,    // the process's defaults (0666 and 0777 narrowed by the umask)
  OwnerOnly,  // 0600 files, 0700 folders
};

// Creates missing parent folders. On failure the target is untouched and no temporary is left.
// The target always gets the mode of a new file of that access, also when it replaces one.
Status write_file_atomic(const std::filesystem::path& target, std::string_view content,
                         FileAccess access = FileAccess::Default);

// Creates `dir` with its missing parents; each folder created here gets the mode of `access`.
// An existing folder is fine and keeps its mode; an existing entry that is no folder is an error.
Status create_directories(const std::filesystem::path& dir, FileAccess access);

// Creates an empty file of that access when no entry of that name exists (its folder must
// exist); an existing file is left as it is.
Status create_file_if_missing(const std::filesystem::path& file, FileAccess access);

// Reads a whole file; the error text names the path and the system's reason.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tavrix::util
