// The application's per-user folders, named for the application identifier (the reverse-domain
// identifier of the product configuration, such as "io.velmonet.tavrix").
//
// resolve_app_paths() only computes the folders; it creates nothing. It reads the environment and
// may be called from any thread, but not while another thread changes the environment.
//
//   folder          Windows                                  Linux
//   config_dir      RoamingAppData\<id>                      $XDG_CONFIG_HOME/<id> (default ~/.config)
//   data_dir        RoamingAppData\<id>                      $XDG_DATA_HOME/<id>  (default ~/.local/share)
//   local_data_dir  LocalAppData\<id>                        same as data_dir
//   cache_dir       LocalAppData\<id>                        $XDG_CACHE_HOME/<id> (default ~/.cache)
//   log_dir         LocalAppData\<id>\logs                   local_data_dir/logs
//   exe_dir         folder of the running executable         folder of /proc/self/exe
//
// On Windows the known folders come from the shell's known-folder lookup; on Linux an XDG variable
// that is unset, empty or not an absolute path is ignored, as the XDG rules say.
//
// Failure: the text of the first folder that cannot be resolved (for example no home folder, or a
// failed known-folder lookup); the folders after it are not tried. Resolution order: log, data,
// cache, config, local data, executable.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace tavrix::platform {

struct AppPaths {
  std::filesystem::path log_dir, data_dir, cache_dir, config_dir, local_data_dir;
  std::filesystem::path exe_dir;  // folder of the running executable (sing-box sits beside it)
};

util::Result<AppPaths> resolve_app_paths(std::string_view identifier);

// Whether the system's file names ignore letter case (Windows: true, Linux: false), so that rules
// over paths must compare them the same way.
bool file_names_ignore_case();

}  // namespace tavrix::platform
