// Test support for the page-facing plugins of menus, tray icons and images: a widgets application
// on the offscreen platform (unless the run picks one), and calls made the way the host makes
// them, with their answers and the messages sent to page channels recorded.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <QApplication>

#include <nlohmann/json.hpp>

#include "shell/plugins/host/plugin_api.hpp"

namespace tavrix::shell::plugins::test {

inline QApplication& gui_app() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "shell_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

struct Answer {
  bool handled = false;  // the service knew the operation
  bool ok = false;
  nlohmann::json value;  // the answer, or the error text
};

struct Sent {
  std::string window;
  double channel;
  nlohmann::json payload;
};

class PluginDriver {
 public:
  explicit PluginDriver(std::string plugin) : plugin_(std::move(plugin)) { gui_app(); }

  Answer call(PluginService& service, const std::string& op, nlohmann::json args = nlohmann::json::object(),
              const std::string& window = "main") {
    Answer answer;
    PluginCall call{plugin_, op, std::move(args), window, nullptr, nullptr,
                    BridgeReply(plugin_ + "|" + op,
                                [&answer](bool ok, std::string payload) {
                                  answer.ok = ok;
                                  answer.value = nlohmann::json::parse(payload);
                                }),
                    [this, window](double channel, const nlohmann::ordered_json& payload) {
                      sent.push_back({window, channel, nlohmann::json::parse(payload.dump())});
                    }};
    answer.handled = service.handle(call);
    return answer;
  }

  // The answer of a call that must succeed.
  nlohmann::json ok(PluginService& service, const std::string& op, nlohmann::json args = nlohmann::json::object(),
                    const std::string& window = "main") {
    auto a = call(service, op, std::move(args), window);
    if (!a.handled || !a.ok) throw std::runtime_error(plugin_ + "|" + op + " failed: " + a.value.dump());
    return a.value;
  }

  std::vector<Sent> sent;

 private:
  std::string plugin_;
};

}  // namespace tavrix::shell::plugins::test
