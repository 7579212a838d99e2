/*
 * Looks up embedded files by exact key in a linear scan and unpacks their brotli streams in
 * memory.
 */
#include "shell/assets/embedded_assets.hpp"

#include <brotli/decode.h>

namespace tavrix::shell {

const EmbeddedFile* EmbeddedAssets::find(std::string_view key) const {
  for (const auto& f : files)
    if (f.key == key) return &f;
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.plain_size, '\0');
  std::size_t out_size = out.size();
  auto rc = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &out_size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream shorter than recorded still decodes with success, so the size is compared too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.plain_size) return std::nullopt;
  return out;
}

}  // namespace tavrix::shell
