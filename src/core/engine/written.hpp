// Written forms used in the engine's log lines and error texts: quoted texts with escapes, lists
// of process ids, optional values as Some(...)/None.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tavrix::core::engine {

// A text in double quotes; a double quote or backslash gets a backslash before it, tab, carriage
// return, line feed and NUL their short escapes, other control characters \u{hex}.
std::string quote_text(std::string_view text);

// [1, 2, 3], or [] when empty.
std::string pid_list(const std::vector<std::uint32_t>& pids);

// ["a", "b"], each entry quoted.
std::string quoted_list(const std::vector<std::string>& texts);

// Some(value) or None.
template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", *value);
}
inline std::string optional_text(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

inline const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace tavrix::core::engine
