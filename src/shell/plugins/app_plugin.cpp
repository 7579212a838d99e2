#include "shell/plugins/app_plugin.hpp"

#include <QtGlobal>

namespace tavrix::shell::plugins {

bool AppPlugin::handle(PluginCall& call) {
  const auto& op = call.op;
  const auto& config = context_.config;
  if (op == "name") {
    call.reply.ok(config.product_name);
  } else if (op == "version") {
    call.reply.ok(config.version_text);
  } else if (op == "identifier") {
    call.reply.ok(config.identifier);
  } else if (op == "toolkit_version") {
    call.reply.ok(std::string(qVersion()));
  } else if (op == "supports_multiple_windows") {
    call.reply.ok(true);
  } else if (op == "bundle_type") {
    // The application is not started from an installer bundle that it could name.
    call.reply.ok(nullptr);
  } else {
    (void)resources_;
    return false;
  }
  return true;
}

}  // namespace tavrix::shell::plugins
