// plugin:app — the product's identity as the build carries it.
#pragma once

#include "shell/context/context.hpp"
#include "shell/plugins/host/plugin_api.hpp"

namespace tavrix::shell::plugins {

class AppPlugin : public PluginService {
 public:
  AppPlugin(const Context& context, ResourceTable& resources) : context_(context), resources_(resources) {}
  bool handle(PluginCall& call) override;

 private:
  const Context& context_;
  ResourceTable& resources_;
};

}  // namespace tavrix::shell::plugins
