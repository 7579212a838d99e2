/*
 * Turns argument lists into one Windows command-line text and back. helper_parameters puts the
 * flag and verb in front and joins through quote_windows_arg, and split_windows_args reverses that
 * quoting, so a change to the backslash rules on one side needs the same change on the other.
 */
#include "core/engine/tun/command_line.hpp"

namespace tavrix::core::engine::tun {

std::string quote_windows_arg(std::string_view item) {
  if (!item.empty() && item.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(item);
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they need doubling.
  std::size_t backslashes = 0;
  for (char c : item) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Without the doubling, a final backslash would turn the closing quote into a literal one.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string join_windows_args(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    // A quoted item is never empty text, so even a leading empty item gets its separator.
    if (!out.empty()) out += ' ';
    out += quote_windows_arg(item);
  }
  return out;
}

std::string helper_parameters(std::string_view verb, const std::vector<std::string>& args) {
  std::vector<std::string> items{std::string(kHelperFlag), std::string(verb)};
  items.insert(items.end(), args.begin(), args.end());
  return join_windows_args(items);
}

std::vector<std::string> split_windows_args(std::string_view text) {
  std::vector<std::string> items;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (;;) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size()) break;
    std::string item;
    bool quoted = false;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < text.size() && text[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < text.size() && text[i] == '"') {
          item.append(n / 2, '\\');
          // An even run leaves the quote for the next pass, where it toggles quoting.
          if (n % 2 == 1) {
            item += '"';
            ++i;
          }
        } else {
          item.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          item += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && blank(c)) break;
      item += c;
      ++i;
    }
    // Reached for "" as well, which yields an empty item.
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tavrix::core::engine::tun
