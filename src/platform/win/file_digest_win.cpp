// SHA-256 through BCrypt (Debian has no mingw OpenSSL).
#include <windows.h>
#include <bcrypt.h>

#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "platform/file_digest.hpp"
#include "util/u8path.hpp"

namespace tavrix::platform {

// Hashes the file piece by piece, so memory use stays at one 64 KiB buffer whatever the file's
// size. The answer is 64 lowercase hex digits; an empty file gives the digest of empty input.
util::Result<std::string> sha256_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::error(fmt::format("cannot open {}", util::path_text(file)));
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    return util::error("BCryptOpenAlgorithmProvider(SHA256) failed");
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
    ::BCryptCloseAlgorithmProvider(alg, 0);
    return util::error("BCryptCreateHash failed");
  }
  std::vector<char> buf(64 * 1024);
  bool failed = false;
  while (in && !failed) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last, short read sets the stream's fail bit but gcount() still tells how many bytes
    // came, so the tail is hashed before the loop ends.
    const auto n = in.gcount();
    if (n > 0 && ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(buf.data()), static_cast<ULONG>(n), 0) != 0) {
      failed = true;
    }
  }
  unsigned char digest[32];
  // Reaching the end sets only the eof and fail bits, so bad() singles out a real read error. The
  // digest is finished only when every piece was hashed.
  if (!failed && (in.bad() || ::BCryptFinishHash(hash, digest, sizeof digest, 0) != 0)) failed = true;
  ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  if (failed) return util::error(fmt::format("reading {} failed", util::path_text(file)));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // High half first: byte 0xA7 becomes "a7".
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

// The input is already in memory, so one update replaces the read loop of sha256_file; the answer
// is the raw 32 bytes, not hex.
std::array<std::uint8_t, 32> sha256_bytes(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return out;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    (void)::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                           static_cast<ULONG>(bytes.size()), 0);
    (void)::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

}  // namespace tavrix::platform
