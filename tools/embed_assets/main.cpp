// Build-time tool: compresses every file of the front end's build output into a C++ source, one
// brotli stream per file keyed by its URL path ("/index.html", "/assets/..."), together with the
// script hashes of the page ("'sha256-<base64>'" over the plain bytes of every .js file, ordered by
// file name).
//
// Usage: embed_assets <output.cpp> <front-end dist folder> <fallback folder>
// The fallback folder serves when the dist folder has no index.html (no front-end build yet).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "util/u8path.hpp"

namespace fs = std::filesystem;
namespace util = tavrix::util;

namespace {

struct Asset {
  std::string key;        // URL path with a leading "/"
  std::string file_name;  // last path component: the order of the script hashes
  std::string plain;
  std::string compressed;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + util::path_text(p));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t out_size = out.size();
  if (out.empty() ||
      !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string script_hash(const std::string& plain) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!EVP_Digest(plain.data(), plain.size(), digest, &digest_len, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  std::string b64(4 * ((digest_len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(digest_len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string cpp_string_literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::vector<Asset> collect(const fs::path& root) {
  std::vector<Asset> assets;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    Asset a;
    a.key = "/" + util::generic_path_text(fs::relative(entry.path(), root));
    a.file_name = util::path_text(entry.path().filename());
    a.plain = read_file(entry.path());
    a.compressed = brotli(a.plain);
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& x, const Asset& y) { return x.key < y.key; });
  return assets;
}

void write_source(const fs::path& out_path, const std::vector<Asset>& assets) {
  std::ostringstream o;
  o << "// Generated at build time from the front end's build output. Do not edit.\n"
    << "#include <array>\n\n#include \"shell/assets/embedded_assets.hpp\"\n\n"
    << "namespace tavrix::shell {\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    o << "const unsigned char kBody" << i << "[] = {";
    const auto& c = assets[i].compressed;
    for (std::size_t j = 0; j < c.size(); ++j) {
      if (j % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ",";
    }
    o << "\n};\n";
  }
  o << "\nconst std::array<EmbeddedFile, " << assets.size() << "> kFiles{{\n";
  for (std::size_t i = 0; i < assets.size(); ++i)
    o << "    {" << cpp_string_literal(assets[i].key) << ", {kBody" << i << ", sizeof kBody" << i << "}, "
      << assets[i].plain.size() << "},\n";
  o << "}};\n\n";

  std::vector<const Asset*> scripts;
  for (const auto& a : assets)
    if (a.key.size() > 3 && a.key.ends_with(".js")) scripts.push_back(&a);
  std::stable_sort(scripts.begin(), scripts.end(),
                   [](const Asset* x, const Asset* y) { return x->file_name < y->file_name; });
  o << "const std::array<std::string_view, " << scripts.size() << "> kScriptHashes{{\n";
  for (const auto* s : scripts) o << "    " << cpp_string_literal(script_hash(s->plain)) << ",\n";
  o << "}};\n\n}  // namespace\n\n"
    << "const EmbeddedAssets& builtin_assets() {\n"
    << "  static const EmbeddedAssets assets{kFiles, kScriptHashes};\n"
    << "  return assets;\n}\n\n}  // namespace tavrix::shell\n";

  // Write only when the text changed, so that an unchanged front end does not rebuild the shell.
  std::string text = o.str();
  std::error_code ec;
  if (fs::exists(out_path, ec) && read_file(out_path) == text) return;
  auto tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + util::path_text(tmp));
  }
  fs::rename(tmp, out_path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets <output.cpp> <dist folder> <fallback folder>\n";
    return 2;
  }
  try {
    fs::path dist = argv[2];
    fs::path root = fs::is_regular_file(dist / "index.html") ? dist : util::u8path(argv[3]);
    if (!fs::is_regular_file(root / "index.html")) throw std::runtime_error("no index.html in " + util::path_text(root));
    auto assets = collect(root);
    write_source(argv[1], assets);
    std::size_t plain = 0, stored = 0;
    for (const auto& a : assets) {
      plain += a.plain.size();
      stored += a.compressed.size();
    }
    std::cout << "embedded " << assets.size() << " files from " << util::path_text(root) << " (" << stored
              << " bytes stored for " << plain << ")\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
}
