// Matching URLs and file paths against the allow and deny lists of a permission scope.
// Deny beats allow; a missing scope allows nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/plugins/host/plugin_api.hpp"
#include "util/result.hpp"

namespace tavrix::shell::plugins {

// The folders that the variables $APPCONFIG, $APPDATA, $APPLOCALDATA, $APPCACHE and $APPLOG of
// path patterns stand for.
struct ScopeFolders {
  std::filesystem::path app_config, app_data, app_local_data, app_cache, app_log;
  // Match paths as Windows names files (see path_pattern_matches); set where file names ignore
  // letter case.
  bool windows_rules = false;
};

// Glob over a whole text: `*` matches any run of characters, everything else itself.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// True when the URL matches one "url" pattern of the allow list and none of the deny list.
bool url_allowed(const Scope* scope, std::string_view url);

// Glob over path segments: `**` as a whole segment matches any number of segments (none too),
// `*` inside a segment matches any run of characters except the separator. Under Windows rules
// segments compare as Windows opens files: letters without case, and a segment's trailing dots
// and blanks dropped ("Secret.TXT. " names "secret.txt"), so a deny pattern cannot be stepped
// around by spelling the name differently.
bool path_pattern_matches(const std::filesystem::path& pattern, const std::filesystem::path& path,
                          bool windows_rules = false);

// The absolute path as it will be used: normalised (no `.` or `..`), with symbolic links of its
// existing leading part resolved, when one "path" pattern of the allow list matches it and no
// pattern of the deny list does. Folder variables of the patterns are replaced (and resolved the
// same way) before matching. A relative path is refused, and under Windows rules so is a path with
// a colon after its drive (an alternate data stream of a file). The error names the path.
util::Result<std::filesystem::path> path_allowed(const Scope* scope, const ScopeFolders& folders,
                                                 const std::filesystem::path& path);

}  // namespace tavrix::shell::plugins
