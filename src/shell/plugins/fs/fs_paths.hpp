// Paths as the pages send them (UTF-8 text) and back, and the argument readers the file, store
// and database plugins share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tavrix::shell::plugins {

// UTF-8 text to a path (on Windows std::filesystem would read a narrow string in the ANSI code
// page otherwise).
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// A path below a folder that a page or the back end names relative to it: refused when it is
// empty, absolute, has a drive or root, or a ".." part.
inline util::Result<std::filesystem::path> relative_below(const std::filesystem::path& folder, std::string_view text) {
  const auto rel = path_from_utf8(text);
  if (text.empty() || rel.has_root_name() || rel.has_root_directory() || rel.is_absolute())
    return util::error(fmt::format("path {} must be relative", text));
  for (const auto& part : rel)
    if (part == "..") return util::error(fmt::format("path {} leaves its folder", text));
  return (folder / rel).lexically_normal();
}

// The string argument `key` of a call, or an error that names the key and the operation.
inline util::Result<std::string> string_arg(const nlohmann::json& args, const char* key, std::string_view op) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return util::error(fmt::format("invalid args `{}` for command `{}`: expected a string", key, op));
  return it->get<std::string>();
}

}  // namespace tavrix::shell::plugins
