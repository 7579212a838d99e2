#include "shell/plugins/autostart/autostart_plugin.hpp"

namespace tavrix::shell::plugins {

bool AutostartPlugin::handle(PluginCall& call) {
  if (call.op != "is_enabled" && call.op != "enable" && call.op != "disable") return false;
  // The entry and its registry or file writes are small: they run right here on the GUI thread.
  if (!autostart_) {
    auto made = make_();
    if (!made) {
      call.reply.fail(made.error());
      return true;
    }
    autostart_ = std::move(*made);
  }
  if (call.op == "is_enabled") {
    auto enabled = autostart_->is_enabled();
    if (enabled) {
      call.reply.ok(*enabled);
    } else {
      call.reply.fail(enabled.error());
    }
    return true;
  }
  const util::Status st = call.op == "enable" ? autostart_->enable() : autostart_->disable();
  if (st) {
    call.reply.ok(nullptr);
  } else {
    call.reply.fail(st.error());
  }
  return true;
}

}  // namespace tavrix::shell::plugins
