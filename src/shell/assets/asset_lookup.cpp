#include "shell/assets/asset_lookup.hpp"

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

// Allowed range of the first continuation byte after a lead byte; the later ones are 80..BF.
std::pair<unsigned char, unsigned char> first_continuation(unsigned char lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // a continuation byte or a byte that never starts a sequence
}

std::string utf8_lossy(const std::string& in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto lead = static_cast<unsigned char>(in[i]);
    int len = sequence_length(lead);
    if (len == 1) {
      out += in[i++];
      continue;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int good = 1;
    for (; good < len && j < in.size(); ++good, ++j) {
      auto c = static_cast<unsigned char>(in[j]);
      auto [lo, hi] = good == 1 ? first_continuation(lead) : std::pair<unsigned char, unsigned char>{0x80, 0xBF};
      if (c < lo || c > hi) break;
    }
    if (good == len) {
      out.append(in, i, static_cast<std::size_t>(len));
    } else {
      out += kReplacement;  // the lead byte and the continuation bytes that fitted
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string percent_decode_lossy(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      i += 2;
    } else {
      bytes += path[i];
    }
  }
  return utf8_lossy(bytes);
}

AssetLookup lookup_asset(std::string_view request_path, const std::function<bool(std::string_view)>& has_key) {
  AssetLookup result;
  std::string_view trimmed = request_path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = percent_decode_lossy(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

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
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext;
  for (char c : key.substr(dot)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

}  // namespace tavrix::shell
