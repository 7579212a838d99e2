/*
 * Maps a request path to the key of an embedded file and a key to its content type. lookup_asset
 * trims and decodes the path, then asks has_key about up to four candidates in order, recording
 * each miss. The caller's predicate alone decides what exists.
 */
#include "shell/assets/asset_lookup.hpp"
#include "util/utf8.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace tavrix::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path: "%41" gives 4 * 16 + 1 = 65, "A", while a trailing
    // "%4" is copied. Decoding is a single pass, so "%2541" becomes "%41".
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      i += 2;
    } else {
      bytes += path[i];
    }
  }
  return util::utf8_lossy(bytes);
}

AssetLookup lookup_asset(std::string_view request_path, const std::function<bool(std::string_view)>& has_key) {
  AssetLookup result;
  std::string_view trimmed = request_path;
  // Trimmed before decoding, so an encoded "%2F" at the end stays part of the path.
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = percent_decode_lossy(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // "/about/" tries "/about", "/about.html", "/about/index.html" and then "/index.html".
  const std::array<std::string, 4> tries{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                         std::string("/index.html")};
  for (const auto& key : tries) {
    if (has_key(key)) {
      result.key = key;
      return result;
    }
    result.misses.push_back(key);
  }
  return result;
}

std::string_view mime_type_for(std::string_view key) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},    {".webp", "image/webp"},      {".ico", "image/x-icon"},
      {".woff", "font/woff"},   {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
      {".txt", "text/plain"},   {".wasm", "application/wasm"}, {".map", "application/json"},
  };
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  // A dot inside a folder name is no extension: "/v1.2/readme" gets the default type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext;
  for (char c : key.substr(dot)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

}  // namespace tavrix::shell
