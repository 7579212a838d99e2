// Small desktop plugins of the pages: clipboard-manager (write_text), dialog (message),
// process (exit, restart) and deep-link (get_current).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "shell/plugins/host/plugin_api.hpp"

class QWidget;

namespace tavrix::shell::plugins {

// plugin:clipboard-manager — write_text {text}: the system clipboard's text.
class ClipboardPlugin : public PluginService {
 public:
  bool handle(PluginCall& call) override;
};

// plugin:dialog — message {message, title?, kind?: info|warning|error, buttons?: Ok|OkCancel|
// YesNo|YesNoCancel}. The box opens over the calling window without blocking the GUI thread; the
// call is answered with the pressed button ("Ok", "Cancel", "Yes", "No") once it is closed.
// A box whose window goes away first answers an error. open and save are not offered.
class DialogPlugin : public PluginService {
 public:
  using ParentLookup = std::function<QWidget*(const QString& label)>;
  explicit DialogPlugin(ParentLookup parent) : parent_(std::move(parent)) {}
  bool handle(PluginCall& call) override;

 private:
  ParentLookup parent_;
};

// plugin:process — exit {code} and restart. The call is answered first; the application then
// ends through its normal exit (the back end's exit handling runs), and for a restart a new copy
// is started after the clean-up.
class ProcessPlugin : public PluginService {
 public:
  using Exit = std::function<void(int code, bool restart)>;
  explicit ProcessPlugin(Exit exit) : exit_(std::move(exit)) {}
  bool handle(PluginCall& call) override;

 private:
  Exit exit_;
};

// plugin:deep-link — get_current: the deep links the application was started with (a list of
// URL texts), or null when there were none.
class DeepLinkPlugin : public PluginService {
 public:
  explicit DeepLinkPlugin(std::vector<std::string> current) : current_(std::move(current)) {}
  bool handle(PluginCall& call) override;

 private:
  std::vector<std::string> current_;
};

// The arguments that are links of one of the schemes (compared without regard to case).
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace tavrix::shell::plugins
