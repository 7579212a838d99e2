// Drives a plugin service the way the plugin host does: builds the PluginCall of a page's
// `plugin:<name>|<op>` call and hands back its one answer.
#pragma once

#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/plugins/host/plugin_api.hpp"

namespace tavrix::test {

struct PluginAnswer {
  bool ok = false;
  nlohmann::json value;  // the answer, or the error text as a JSON string
  std::string error() const { return ok || !value.is_string() ? std::string() : value.get<std::string>(); }
};

class PluginCallDriver {
 public:
  explicit PluginCallDriver(shell::plugins::PluginService& service, std::string plugin)
      : service_(service), plugin_(std::move(plugin)) {}

  // Starts a call; the future is ready once the service answered (from any thread).
  std::future<PluginAnswer> start(const std::string& op, nlohmann::json args, const std::string& window = "main",
                                  const shell::plugins::Scope* plugin_scope = nullptr) {
    auto done = std::make_shared<std::promise<PluginAnswer>>();
    auto future = done->get_future();
    shell::plugins::PluginCall call{
        plugin_,
        op,
        // Through JSON text, as the bridge hands the arguments over (whole numbers >= 0 arrive
        // unsigned).
        args.is_null() ? nlohmann::json::object() : nlohmann::json::parse(args.dump()),
        window,
        nullptr,
        plugin_scope,
        shell::BridgeReply("plugin:" + plugin_ + "|" + op,
                           [done](bool ok, std::string payload) {
                             done->set_value(PluginAnswer{ok, nlohmann::json::parse(payload)});
                           }),
        channel_,
    };
    if (!service_.handle(call)) call.reply.fail("unknown operation");
    return future;
  }

  PluginAnswer call(const std::string& op, nlohmann::json args = nullptr, const std::string& window = "main",
                    const shell::plugins::Scope* plugin_scope = nullptr) {
    return start(op, std::move(args), window, plugin_scope).get();
  }

 private:
  shell::plugins::PluginService& service_;
  std::string plugin_;

 public:
  // Where messages to the page's callback channels go (none by default).
  shell::plugins::ChannelSend channel_;
};

}  // namespace tavrix::test
