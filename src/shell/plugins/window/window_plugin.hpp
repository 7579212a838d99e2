// plugin:window — the operations the permission table grants on the application's windows, by
// label: the calling window unless the `label` argument names another. Refused operations
// (create, setters other than the theme, ...) never reach this plugin.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>

#include "shell/plugins/host/plugin_api.hpp"

class QWidget;

namespace tavrix::shell {
class WebWindow;
}

namespace tavrix::shell::plugins {

class WindowPlugin : public PluginService {
 public:
  // Finds a window by label (GUI thread); null when none has it.
  using Lookup = std::function<QWidget*(const QString& label)>;
  explicit WindowPlugin(Lookup lookup) : lookup_(std::move(lookup)) {}
  bool handle(PluginCall& call) override;

  // The theme a page set for a window (none: follow the system).
  std::optional<std::string> theme_of(const QString& label) const;

 private:
  Lookup lookup_;
  std::map<QString, std::optional<std::string>> themes_;
};

// Every WebWindow of the application, by label (GUI thread).
std::vector<WebWindow*> all_web_windows();

}  // namespace tavrix::shell::plugins
