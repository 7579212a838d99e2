// plugin:fs|<op>: the pages' file access, confined to the plugin's path scope.
//
// Every path is resolved first (against `options.baseDir` when given, which must then be a
// relative path without ".."; otherwise it must be absolute), normalised, with symbolic links of
// its existing part resolved, and then checked with path_allowed against the call's plugin scope:
// deny beats allow, a link out of the scope is refused. The operation then works on the resolved
// path. Besides the scope, a file dropped onto a window may be read (not written) by the pages of
// that window for the rest of the run (FileDropGrants).
//
// File work runs on the blocking pool; the answer comes from there. `write_file` and
// `write_text_file` replace a file through a temporary file in the same folder and a rename (with
// `options.append` they append in place instead). Handles (`create`, `read_text_file_lines`) are
// resources of the page's resource table. Files and folders the pages create are the user's alone
// (0600 and 0700 on POSIX systems): among them is the engine configuration with its secrets.
#pragma once

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>

#include "shell/plugins/fs/fs_drop_grants.hpp"
#include "shell/plugins/host/plugin_api.hpp"
#include "shell/plugins/host/scope_match.hpp"
#include "util/result.hpp"

namespace tavrix::shell::plugins {

// The folders `options.baseDir` names, by the BaseDirectory names of the bridge's types.
struct FsFolders {
  ScopeFolders app;                    // app_config, app_data, app_local_data, app_cache, app_log
  std::filesystem::path resource, temp;  // resource, temp
};

class FsService : public PluginService {
 public:
  FsService(FsFolders folders, ResourceTable& resources, boost::asio::any_io_executor blocking,
            FileDropGrants& drops = FileDropGrants::shared());

  bool handle(PluginCall& call) override;

 private:
  FsFolders folders_;
  ResourceTable& resources_;
  boost::asio::any_io_executor blocking_;
  FileDropGrants& drops_;
};

}  // namespace tavrix::shell::plugins
