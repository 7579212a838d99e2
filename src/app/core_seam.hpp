// What the application start-up takes from core and the platform layer: the per-user folders,
// the application log, the database migrations and the command dispatcher. Kept in one place so
// that start-up itself does not depend on how each is built.
#pragma once

#include "app/plugins.hpp"
#include "core/app/app.hpp"
#include "shell/bridge/bridge_hub.hpp"

namespace tavrix::app {

util::Result<core::AppPaths> resolve_app_paths(const core::ProductConfig& product);
util::Status install_application_log(const core::ProductConfig& product, const core::AppPaths& paths);
util::Status open_and_migrate_database(const std::filesystem::path& file);
shell::CommandHandler make_command_handler(core::App& app);

}  // namespace tavrix::app
