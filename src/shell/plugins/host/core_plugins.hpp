// The plugins that belong to the shell itself and are always there: app, event, path, resources
// and window. The application's own plugin list (src/app/plugins.cpp) adds the others.
#pragma once

#include "util/result.hpp"

namespace tavrix::shell {
struct PluginContext;
}

namespace tavrix::shell::plugins {

util::Status register_core_plugins(const PluginContext& pc);

}  // namespace tavrix::shell::plugins
