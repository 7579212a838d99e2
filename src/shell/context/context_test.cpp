/*
 * Tests the constants that are really built in, not samples: the product configuration, the drawn
 * icon and the embedded front end. The embedded files are unpacked and their scripts hashed again
 * here, so a stored size or hash that no longer fits its file fails the test. The last test
 * damages one stream to show that decompress() refuses it.
 */
#include "shell/context/context.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tavrix::shell {
namespace {

std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // A 32-byte digest becomes 44 base64 characters, and EVP_EncodeBlock also writes a terminating
  // zero. The buffer of 64 has room for both and is then cut to the returned length, which leaves
  // the zero out.
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len))));
  return b64;
}

TEST(GeneratedContext, CarriesTheProductConfigurationAndIcon) {
  auto ctx = create_generated_context(builtin_assets());
  const auto& c = ctx.config;
  EXPECT_EQ(c.product_name, "Tavrix");
  EXPECT_EQ(c.version, core::SemVer::parse(c.version_text));
  EXPECT_FALSE(c.identifier.empty());
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& main = c.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 371);
  EXPECT_EQ(main.height, 600);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.resizable);
  EXPECT_FALSE(main.maximizable);
  EXPECT_TRUE(main.devtools);
  EXPECT_EQ(c.plugins["sql"]["preload"], nlohmann::json::array({"sqlite:data.db"}));
  EXPECT_EQ(c.plugins["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"velmo-networktools"}));
  EXPECT_TRUE(c.plugins["updater"]["endpoints"].is_array());

  EXPECT_EQ(ctx.default_icon.width, 32u);
  EXPECT_EQ(ctx.default_icon.height, 32u);
  ASSERT_EQ(ctx.default_icon.rgba.size(), 4096u);
  // Transparent outside the rounded corner, opaque in the middle.
  EXPECT_EQ(ctx.default_icon.rgba[3], 0);
  // Pixel (16, 16) starts at byte 2112, and its alpha is the fourth byte, 2115.
  EXPECT_EQ(ctx.default_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(GeneratedContext, EmbeddedFilesDecompressAndScriptsAreHashedOverPlainBytes) {
  const auto& assets = builtin_assets();
  ASSERT_NE(assets.find("/index.html"), nullptr);

  std::vector<std::pair<std::string, std::string>> scripts;  // file name, expected hash
  for (const auto& f : assets.files) {
    SCOPED_TRACE(std::string(f.key));
    ASSERT_TRUE(f.key.starts_with("/"));
    auto plain = decompress(f);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), f.plain_size);
    if (f.key.ends_with(".js")) {
      auto name = std::string(f.key.substr(f.key.rfind('/') + 1));
      scripts.emplace_back(name, "'sha256-" + sha256_base64(*plain) + "'");
    }
  }
  // Hashes are compared by position, so script_hashes must be ordered by file name without its
  // folder, whatever order the files are stored in.
  std::sort(scripts.begin(), scripts.end());
  ASSERT_FALSE(scripts.empty());
  ASSERT_EQ(assets.script_hashes.size(), scripts.size());
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(scripts[i].first);
    EXPECT_EQ(assets.script_hashes[i], scripts[i].second);
    // Seven characters of "sha256-", 44 of base64 and two quotes make 53.
    EXPECT_EQ(assets.script_hashes[i].size(), 53u);
  }
}

TEST(GeneratedContext, DamagedStreamsDoNotDecompress) {
  const auto* index = builtin_assets().find("/index.html");
  ASSERT_NE(index, nullptr);
  // Losing just the last byte must be enough for a refusal; below, an intact stream is refused
  // because the stated plain size is one too large.
  std::vector<unsigned char> cut(index->brotli.begin(), index->brotli.end() - 1);
  EXPECT_FALSE(decompress({index->key, cut, index->plain_size}).has_value());
  EXPECT_FALSE(decompress({index->key, index->brotli, index->plain_size + 1}).has_value());
}

}  // namespace
}  // namespace tavrix::shell
