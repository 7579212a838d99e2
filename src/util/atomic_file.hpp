// Writes of user files: the new content goes to a temporary file in the same folder, is flushed,
// and is then renamed over the target, so a reader sees the old file or the new one, never half.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace tavrix::util {

// Creates missing parent folders. On failure the target is untouched and no temporary is left.
Status write_file_atomic(const std::filesystem::path& target, std::string_view content);

// Reads a whole file; the error text names the path and the system's reason.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tavrix::util
