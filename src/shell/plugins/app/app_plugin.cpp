#include "shell/plugins/app/app_plugin.hpp"

#include <QtGlobal>

#include <fmt/format.h>

#include "shell/plugins/image/image_resource.hpp"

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
  } else if (op == "default_window_icon") {
    // A new resource each time: the page may close it without touching anyone else's copy.
    const auto& icon = context_.default_icon;
    auto image = make_image(icon.width, icon.height, icon.rgba);
    if (!image) return call.reply.fail(fmt::format("the default window icon is unusable: {}", image.error())), true;
    call.reply.ok(resources_.add(*image, call.window_label));
  } else if (op == "bundle_type") {
    // The application is not started from an installer bundle that it could name.
    call.reply.ok(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace tavrix::shell::plugins
