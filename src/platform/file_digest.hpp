// SHA-256 of a file's content as 64 lowercase hexadecimal characters. The file is read in chunks
// of 64 KiB into one buffer. Windows: BCrypt; Linux: OpenSSL.
//
// Thread-safety: any thread; blocks for the read. Failure: the file system's or the hash
// library's error text.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace tavrix::platform {

util::Result<std::string> sha256_file(const std::filesystem::path& file);

}  // namespace tavrix::platform
