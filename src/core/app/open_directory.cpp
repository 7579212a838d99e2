/*
 * Decides whether a path may be opened as a folder and whether a label may name a window. Both
 * functions answer with the reason for a refusal, or nothing, and the first failed check gives the
 * reason; for paths the text is checked before the disk is touched.
 */
#include "core/app/open_directory.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace tavrix::core {

std::optional<std::string> open_directory_refusal(const std::string& text) {
  if (text.empty()) return "the path is empty";
  if (text.front() == '-') return fmt::format("{} looks like an option, not a folder", text);
  // The text is UTF-8 (also where paths are wide, as on Windows).
  const std::filesystem::path path(std::u8string(text.begin(), text.end()));
  if (!path.is_absolute()) return fmt::format("{} is not an absolute path", text);
  std::error_code ec;
  // Symbolic links are followed, so a link to a folder passes. A failed query does not throw but
  // ends in one of the two refusals below.
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return fmt::format("{} does not exist", text);
  if (!std::filesystem::is_directory(status)) return fmt::format("{} is not a folder", text);
  return std::nullopt;
}

std::optional<std::string> window_label_refusal(std::string_view label) {
  const bool alphabet = std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
  // The test for empty is needed because all_of is true for an empty range.
  if (label.empty() || !alphabet)
    return "window labels may only contain alphanumeric characters and `-`, `/`, `:` and `_`";
  // Only ASCII gets this far, so bytes and characters are the same count.
  if (label.size() > kMaxWindowLabelLength)
    return fmt::format("window labels may be at most {} characters long", kMaxWindowLabelLength);
  return std::nullopt;
}

}  // namespace tavrix::core
