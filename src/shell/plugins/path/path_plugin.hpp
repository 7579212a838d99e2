// plugin:path — the application's folders by name and path arithmetic on texts. Nothing here
// touches the file system apart from reading the working directory for `resolve`.
#pragma once

#include <filesystem>

#include "core/app/app.hpp"
#include "shell/plugins/host/plugin_api.hpp"

namespace tavrix::shell::plugins {

class PathPlugin : public PluginService {
 public:
  explicit PathPlugin(core::AppPaths paths) : paths_(std::move(paths)) {}
  bool handle(PluginCall& call) override;

  // The folder of a base-directory name ("app_config", ...); an error names an unknown one.
  util::Result<std::filesystem::path> base_directory(const std::string& name) const;

 private:
  core::AppPaths paths_;
};

}  // namespace tavrix::shell::plugins
