// Which paths the command open_directory hands to the desktop's file manager. Only folders: the
// file manager opens a file in its default program (which may run it), and an argument that looks
// like one of its options changes what it does.
#pragma once

#include <optional>
#include <string>

namespace tavrix::core {

// The reason `path` is refused, or nothing: an empty or relative path, one that starts like an
// option ('-'), or one that names an existing entry that is not a folder. A path that does not
// exist is passed on; the file manager decides what to show.
std::optional<std::string> open_directory_refusal(const std::string& path);

}  // namespace tavrix::core
