#include "app/core_seam.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "util/log.hpp"

namespace tavrix::app {
namespace {

std::filesystem::path xdg_dir(const char* variable, const char* fallback_below_home) {
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / fallback_below_home;
}

}  // namespace

util::Result<core::AppPaths> resolve_app_paths(const core::ProductConfig& product) {
  if (product.identifier.empty()) return util::error("the product has no identifier");
  core::AppPaths p;
  p.config_dir = xdg_dir("XDG_CONFIG_HOME", ".config") / product.identifier;
  p.data_dir = xdg_dir("XDG_DATA_HOME", ".local/share") / product.identifier;
  p.cache_dir = xdg_dir("XDG_CACHE_HOME", ".cache") / product.identifier;
  p.local_data_dir = p.data_dir;
  p.log_dir = p.data_dir / "logs";
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  p.exe_dir = ec ? std::filesystem::current_path() : exe.parent_path();
  return p;
}

util::Status install_application_log(const core::ProductConfig&, const core::AppPaths&) { return {}; }

util::Status open_and_migrate_database(const std::filesystem::path&) { return {}; }

shell::CommandHandler make_command_handler(core::App& app) {
  return [&app](shell::InvokeRequest&& call, const shell::BridgeReply& reply) {
    if (call.command == "get_app_version") {
      reply.ok(app.product().version_text);
      return true;
    }
    return false;
  };
}

}  // namespace tavrix::app
