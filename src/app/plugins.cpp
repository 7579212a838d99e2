#include "app/plugins.hpp"

#include <fmt/format.h>

#include "app/core_seam.hpp"
#include "core/db/database_url.hpp"
#include "core/db/migrations.hpp"
#include "util/log.hpp"

namespace tavrix::app {
namespace {

constexpr std::string_view kTarget = "velmo_sing_box_lib::app::plugins";

// A plugin whose service is not built yet: it only records that it was initialised.
std::function<util::Status(const shell::PluginContext&)> pending(std::string name) {
  return [name = std::move(name)](const shell::PluginContext&) -> util::Status {
    util::log::debug(kTarget, "plugin {} initialised (no service yet)", name);
    return {};
  };
}

}  // namespace

MigrationSet database_migrations() { return {std::string(core::db::kDatabaseUrl), open_and_migrate_database}; }

util::Status init_sql_plugin(const shell::PluginContext& pc, const MigrationSet& migrations) {
  const auto& preload = pc.context.config.plugins.value("sql", nlohmann::json::object()).value("preload", nlohmann::json::array());
  if (!preload.is_array()) return util::error("sql preload is not a list");
  for (const auto& url : preload) {
    if (!url.is_string() || url.get<std::string>() != migrations.database_url) continue;
    auto file = core::db::resolve_database_url(url.get<std::string>(), pc.paths.config_dir);
    if (!file) return util::error(file.error());
    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    if (ec) return util::error(fmt::format("cannot create {}: {}", file->parent_path().string(), ec.message()));
    if (auto st = migrations.apply(*file); !st)
      return util::error(fmt::format("migrating {} failed: {}", url.get<std::string>(), st.error()));
  }
  return {};
}

shell::AppBuilder& register_plugins(shell::AppBuilder& builder, const MigrationSet& migrations) {
  return builder.plugin("single-instance", pending("single-instance"))
      .plugin("deep-link", pending("deep-link"))
      .plugin("log", [](const shell::PluginContext& pc) { return install_application_log(pc.context.config, pc.paths); })
      .plugin("clipboard-manager", pending("clipboard-manager"))
      .plugin("fs", pending("fs"))
      .plugin("store", pending("store"))
      .plugin("shell", pending("shell"))
      .plugin("os", pending("os"))
      .plugin("http", pending("http"))
      .plugin("sql", [migrations](const shell::PluginContext& pc) { return init_sql_plugin(pc, migrations); })
      .plugin("process", pending("process"))
      .plugin("autostart", pending("autostart"))
      .plugin("dialog", pending("dialog"))
      .plugin("opener", pending("opener"));
}

}  // namespace tavrix::app
