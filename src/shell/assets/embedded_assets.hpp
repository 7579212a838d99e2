// The front end's files, built into the executable: one brotli stream per file, keyed by the
// file's URL path below the page root ("/index.html", "/assets/..."), plus the hashes of the
// page's scripts. The tables are generated at build time (tools/embed_assets).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrix::shell {

struct EmbeddedFile {
  std::string_view key;                  // URL path with a leading "/"
  std::span<const unsigned char> brotli; // one complete brotli stream
  std::size_t plain_size;                // size of the file once decompressed
};

struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;
  // "'sha256-<base64>'" per script file, ordered by file name.
  std::span<const std::string_view> script_hashes;

  const EmbeddedFile* find(std::string_view key) const;
};

// The tables of this build.
const EmbeddedAssets& builtin_assets();

// Decompresses one stored stream; none when the stream is damaged or does not decompress to
// the recorded size.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace tavrix::shell
