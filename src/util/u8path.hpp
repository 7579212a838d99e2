// Paths and UTF-8 text. Every path inside the program is UTF-8 text; a std::filesystem::path is
// made from it and turned back into it only through these two functions, which say so to the
// library (char8_t). The narrow forms (path(std::string), path::string()) read and write the
// ANSI code page on Windows and lose every character outside it; scripts/check-paths.sh refuses
// them outside the platform layer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrix::util {

inline std::filesystem::path u8path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string path_text(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

// Same, with '/' between the parts on every system.
inline std::string generic_path_text(const std::filesystem::path& p) {
  const std::u8string text = p.generic_u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tavrix::util
