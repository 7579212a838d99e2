// SHA-256 of a file's content as 64 lowercase hexadecimal characters. The file is read in chunks
// of 64 KiB into one buffer. Windows: BCrypt; Linux: OpenSSL.
//
// Thread-safety: any thread; blocks for the read. Failure: the file system's or the hash
// library's error text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavrix::platform {

util::Result<std::string> sha256_file(const std::filesystem::path& file);

// SHA-256 of bytes in memory (the same providers).
std::array<std::uint8_t, 32> sha256_bytes(std::string_view bytes);

}  // namespace tavrix::platform
