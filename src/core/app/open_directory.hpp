// Arguments of two shell commands that reach the desktop: which paths open_directory hands to the
// file manager, and which labels create_window gives a new window.
//
// Only existing folders are opened: the file manager opens a file in its default program (which may
// run it), an argument that looks like one of its options changes what it does, and a path that is
// not there is no folder of the application's to show.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::core {

// The reason `path` is refused, or nothing: an empty or relative path, one that starts like an
// option ('-'), or one that names no existing folder.
std::optional<std::string> open_directory_refusal(const std::string& path);

inline constexpr std::size_t kMaxWindowLabelLength = 128;

// The reason a new window may not take `label`, or nothing. Labels name windows in the permission
// table and in events: 1 to 128 characters, ASCII letters and digits and - / : _ only.
std::optional<std::string> window_label_refusal(std::string_view label);

}  // namespace tavrix::core
