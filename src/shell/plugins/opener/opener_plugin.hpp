// plugin:opener and plugin:shell — handing addresses to the user's default programs. Only URLs
// that the opener scope allows (mailto:, tel:, http, https) leave the application; no path is
// opened and no program is run: the table gives open_path no path scope and the shell plugin no
// program scope.
#pragma once

#include <functional>
#include <string>

#include "shell/plugins/host/plugin_api.hpp"
#include "util/result.hpp"

namespace tavrix::shell::plugins {

// Opens one address in its default program (the platform's browser launcher in production).
using UrlLauncher = std::function<util::Status(const std::string& url)>;

// The launcher of the platform layer.
UrlLauncher platform_url_launcher();

// The address when it may be handed over: no blanks or control characters, allowed by the scope.
util::Result<std::string> checked_url(const Scope* scope, const nlohmann::json& value, std::string_view what);

class OpenerPlugin : public PluginService {
 public:
  explicit OpenerPlugin(UrlLauncher launch) : launch_(std::move(launch)) {}
  bool handle(PluginCall& call) override;

 private:
  UrlLauncher launch_;
};

class ShellPlugin : public PluginService {
 public:
  explicit ShellPlugin(UrlLauncher launch);
  bool handle(PluginCall& call) override;

 private:
  UrlLauncher launch_;
  Scope open_scope_;  // the addresses `open` hands over
};

}  // namespace tavrix::shell::plugins
