// The page's start-with-the-system switch: plugin:autostart|is_enabled (answers a boolean),
// |enable and |disable (answer null), over the platform's autostart entry, which launches the
// application with "--silent". No arguments are read. A failure answers the platform's error text.
#pragma once

#include <functional>
#include <memory>

#include "platform/autostart.hpp"
#include "shell/plugins/host/plugin_api.hpp"

namespace tavrix::shell::plugins {

class AutostartPlugin final : public PluginService {
 public:
  // `make` gives the entry's facility when an operation needs it (or the reason there is none).
  using Make = std::function<util::Result<std::unique_ptr<platform::Autostart>>()>;
  explicit AutostartPlugin(Make make) : make_(std::move(make)) {}

  bool handle(PluginCall& call) override;

 private:
  Make make_;
  std::unique_ptr<platform::Autostart> autostart_;
};

}  // namespace tavrix::shell::plugins
