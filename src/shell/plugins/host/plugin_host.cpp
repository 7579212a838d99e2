/*
 * Takes a page's call through the permission check, the lookup of the service and the plugin
 * itself; a step that fails answers the reply and ends the call. Services are added beforehand,
 * and a page reset runs through them and then through the shared resource table.
 */
#include "shell/plugins/host/plugin_host.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace tavrix::shell::plugins {
namespace {
constexpr std::string_view kTarget = "velmo_sing_box_lib::shell::plugins";
}

PluginHost::PluginHost(const CapabilityData& table, ScopeFolders folders)
    : table_(table), folders_(std::move(folders)) {}

util::Status PluginHost::add(std::string name, std::shared_ptr<PluginService> service) {
  if (name.empty()) return util::error("a plugin service needs a name");
  if (!service) return util::error(fmt::format("plugin {}: no service given", name));
  // emplace would silently keep the first service, so a duplicate name has to be caught before it.
  if (has(name)) return util::error(fmt::format("plugin {} is registered twice", name));
  services_.emplace(std::move(name), std::move(service));
  return {};
}

void PluginHost::dispatch(PageCall page, BridgeReply reply, ChannelSend channel) {
  const std::string& key = page.command;
  auto grant = table_.check(key, page.window_label, page.app_origin);
  if (!grant) {
    util::log::warn(kTarget, "refused {} from window {}: {}", key, page.window_label, grant.error());
    reply.fail(grant.error());
    return;
  }
  // A view into page.command, like key, so that string must stay in place while the other members
  // are moved out below.
  const auto name = plugin_of(key);
  auto it = services_.find(name);
  if (it == services_.end()) {
    reply.fail(fmt::format("plugin {} not found", name));
    return;
  }
  // The reply is copied, not moved, because the lines below still need it for an unknown operation
  // or an exception.
  PluginCall call{std::string(name),
                  std::string(operation_of(key)),
                  std::move(page.args),
                  std::move(page.window_label),
                  grant->command_scope,
                  grant->plugin_scope,
                  reply,
                  std::move(channel)};
  try {
    if (!it->second->handle(call)) reply.fail(fmt::format("plugin {} has no operation {}", call.plugin, call.op));
  } catch (const std::exception& e) {
    util::log::error(kTarget, "{} threw: {}", key, e.what());
    reply.fail(fmt::format("{} failed: {}", key, e.what()));
  }
}

void PluginHost::page_reset(const std::string& label) {
  // Services hear of the reset while the page's resources are still in the table, so they can
  // still look them up to end running work.
  for (auto& [name, service] : services_) service->page_reset(label);
  // Whatever else that page made (prepared requests, images, store handles) goes with it.
  resources_.close_owned_by(label);
}

}  // namespace tavrix::shell::plugins
