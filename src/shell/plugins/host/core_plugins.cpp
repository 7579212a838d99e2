/*
 * Registers five plugins on the host, one after the other, and stops at the first add that fails,
 * handing its error back. The resources plugin is defined here because all it does is take an
 * entry out of the host's ResourceTable, the same table that the app plugin is given.
 */
#include "shell/plugins/host/core_plugins.hpp"

#include <fmt/format.h>

#include "shell/plugins/app/app_plugin.hpp"
#include "shell/plugins/event/event_plugin.hpp"
#include "shell/plugins/path/path_plugin.hpp"
#include "shell/plugins/window/window_plugin.hpp"
#include "shell/shell.hpp"
#include "shell/startup/application.hpp"

namespace tavrix::shell::plugins {
namespace {

// plugin:resources — close {rid}: frees a resource that a page holds by id.
class ResourcesPlugin : public PluginService {
 public:
  explicit ResourcesPlugin(ResourceTable& table) : table_(table) {}
  bool handle(PluginCall& call) override {
    if (call.op != "close") return false;
    auto rid = ResourceTable::rid_of(call.args);
    // A missing, negative, fractional or over-32-bit rid ends here. A well-formed number that
    // names nothing fails in close, so closing the same id twice is an error the second time.
    if (!rid) {
      call.reply.fail("invalid args `rid` for command `resources|close`: expected a resource id");
    } else if (!table_.close(*rid)) {
      call.reply.fail(fmt::format("resource id {} is invalid", *rid));
    } else {
      call.reply.ok(nullptr);
    }
    // True even after a failure, since the call has been answered; false would make the host
    // answer it again.
    return true;
  }

 private:
  // Owned by the host, which declares it before its services and so destroys it after them.
  ResourceTable& table_;
};

}  // namespace

util::Status register_core_plugins(const PluginContext& pc) {
  auto& host = pc.host;
  if (auto st = host.add("event", std::make_shared<EventPlugin>(pc.shell.hub())); !st) return st;
  if (auto st = host.add("resources", std::make_shared<ResourcesPlugin>(host.resources())); !st) return st;
  if (auto st = host.add("path", std::make_shared<PathPlugin>(pc.paths)); !st) return st;
  if (auto st = host.add("app", std::make_shared<AppPlugin>(pc.context, host.resources())); !st) return st;
  Shell* shell = &pc.shell;
  // Captures the shell's pointer rather than pc, which need not outlive this function; the shell
  // must outlive the plugin.
  auto window = std::make_shared<WindowPlugin>([shell](const QString& label) -> QWidget* { return shell->window(label); });
  if (auto st = host.add("window", window); !st) return st;
  return {};
}

}  // namespace tavrix::shell::plugins
