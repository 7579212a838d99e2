// Opens folders with xdg-open, started directly (no shell) with the path as its only argument and
// nothing of ours but the standard streams (no log, no web engine locks).
#include "platform/detached_process.hpp"
#include "platform/folder_opener.hpp"

namespace tavrix::platform {

util::Status open_folder(const std::string& path) { return start_detached("xdg-open", {path}); }

}  // namespace tavrix::platform
