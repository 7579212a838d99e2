/*
 * Connects the application's shell to the core: it resolves the folders, installs the log,
 * migrates the database and turns bridge requests into dispatcher calls. The first three are thin
 * calls that pass on the core's or platform's result. A request is moved piece by piece into a
 * command call whose reply object answers through the bridge, as a value, an error or ready JSON
 * text.
 */
#include "app/core_seam.hpp"

#include <atomic>
#include <memory>

#include "core/commands/dispatcher.hpp"
#include "core/db/migrations.hpp"
#include "core/logging/app_log.hpp"
#include "platform/paths.hpp"

namespace tavrix::app {

util::Result<core::AppPaths> resolve_app_paths(const core::ProductConfig& product) {
  return platform::resolve_app_paths(product.identifier);
}

util::Status install_application_log(const core::ProductConfig& product, const core::AppPaths& paths) {
  core::logging::AppLogOptions options;
  options.log_dir = paths.log_dir;
  options.product_name = product.product_name;
  return core::logging::install_app_log(options);
}

util::Status open_and_migrate_database(const std::filesystem::path& file) {
  // Only success or the error is passed on; the opened database is not handed to the caller.
  auto db = core::db::open_and_migrate(file);
  if (!db) return util::error(db.error());
  return {};
}

// The handler shares ownership of one dispatcher, so its copies use the same one. It returns false
// for an unknown command.
shell::CommandHandler make_command_handler(core::App& app) {
  auto dispatcher = std::make_shared<core::commands::Dispatcher>(app);
  return [dispatcher](shell::InvokeRequest&& request, const shell::BridgeReply& reply) {
    // A call the dispatcher does not know stays untouched and is dropped here; its reply must not
    // answer then, the bridge does ("Command ... not found").
    auto unknown = std::make_shared<std::atomic<bool>>(false);
    core::commands::CommandCall call;
    call.args = std::move(request.args);
    call.window_label = std::move(request.window_label);
    call.reply = core::commands::Reply(
        [reply, unknown](core::commands::Answer answer) {
          if (unknown->load()) return;
          if (answer) {
            reply.ok(*answer);
          } else {
            reply.fail(answer.error());
          }
        },
        request.command,
        [reply, unknown](std::string json_text) {
          if (!unknown->load()) reply.ok_text(std::move(json_text));
        });
    // Moved last, because the reply above still needs the name.
    call.name = std::move(request.command);
    if (dispatcher->dispatch(std::move(call))) return true;
    unknown->store(true);
    return false;
  };
}

}  // namespace tavrix::app
