// The plugin host: the page's `plugin:<name>|<op>` calls are checked against the permission table
// and then handed to the service registered under <name>.
//
// How a plugin service is registered
// ----------------------------------
// Each plugin is added to the application builder in src/app/plugins.cpp, in the order of
// initialisation, with an init function that registers its service on the host:
//
//   .plugin("store", [](const shell::PluginContext& pc) -> util::Status {
//     return pc.host.add("store", std::make_shared<StoreService>(pc.runtime, pc.host.resources(), pc.paths));
//   })
//
// The init runs once, on the GUI thread, while the application is built: the runtime, the shell
// (its web profile and bridge; no window exists yet) and this host exist, core's App does not.
// shell::PluginContext (shell/startup/application.hpp) gives the init:
//   - context, paths: the product configuration (pc.context.config.plugins holds the plugins'
//     settings, pc.context.default_icon the window icon) and the application's folders;
//   - runtime: the Asio workers and the blocking pool (util::Runtime) for work off the GUI thread;
//   - host: this object; host.resources() is the page resource table (rids), host.folders() the
//     folders the $APPCONFIG... variables of path scopes stand for;
//   - shell: window lookup by label (shell.window(label), GUI thread only), the bridge hub;
//   - events: the back end's event sink (emit to every window or to one label, any thread);
//   - menu_event: hands a menu item id to the back end's menu handler (GUI thread; it ignores ids
//     that arrive before the application is built).
//
// What a service gets per call: a PluginCall (plugin_api.hpp) with the operation, the arguments
// (an object, camelCase keys), the calling window's label, the scopes of the grant (the command
// scope for http operations, the plugin scope for fs and opener), the reply (answer exactly once,
// any thread) and the page's callback channel sender. handle() runs on the GUI thread and answers
// false for an operation the plugin does not have; the host then answers the page's error.
//
// Pages only ever reach a service through check + dispatch below; nothing of a refused call
// reaches the plugin.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bridge/bridge_reply.hpp"
#include "shell/plugins/host/capability_table.hpp"
#include "shell/plugins/host/plugin_api.hpp"
#include "shell/plugins/host/scope_match.hpp"
#include "util/result.hpp"

namespace tavrix::shell::plugins {

struct PageCall {
  std::string command;   // "plugin:store|get"
  nlohmann::json args;   // an object
  std::string window_label;
  bool app_origin = false;  // the page is of the application's own origin
};

class PluginHost {
 public:
  PluginHost(const CapabilityData& table, ScopeFolders folders);

  // Registers the service of one plugin. GUI thread, before the windows exist. Fails when the
  // name is taken or empty, or the service is null.
  util::Status add(std::string name, std::shared_ptr<PluginService> service);
  bool has(std::string_view name) const { return services_.find(name) != services_.end(); }

  ResourceTable& resources() { return resources_; }
  const ScopeFolders& folders() const { return folders_; }
  const CapabilityTable& table() const { return table_; }

  // GUI thread. Checks the call and hands it to its plugin; every call is answered through the
  // reply: the permission error, "plugin <name> not found", the unknown operation, or the plugin's
  // own answer. A plugin that throws is answered with the exception's text.
  void dispatch(PageCall call, BridgeReply reply, ChannelSend channel);

  // GUI thread. Tells every service that the page of window `label` has been replaced or its
  // window destroyed, then closes every resource that page made.
  void page_reset(const std::string& label);

 private:
  CapabilityTable table_;
  ScopeFolders folders_;
  ResourceTable resources_;
  std::map<std::string, std::shared_ptr<PluginService>, std::less<>> services_;
};

}  // namespace tavrix::shell::plugins
