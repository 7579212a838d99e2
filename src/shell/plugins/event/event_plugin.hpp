// plugin:event — listen, unlisten, emit, emit_to over the bridge hub. Pages may not send the
// events that only the back end sends (see reserved_for_back_end).
#pragma once

#include "shell/bridge/bridge_hub.hpp"
#include "shell/plugins/host/plugin_api.hpp"

namespace tavrix::shell::plugins {

class EventPlugin : public PluginService {
 public:
  explicit EventPlugin(BridgeHub& hub) : hub_(hub) {}
  bool handle(PluginCall& call) override;

 private:
  BridgeHub& hub_;
};

}  // namespace tavrix::shell::plugins
