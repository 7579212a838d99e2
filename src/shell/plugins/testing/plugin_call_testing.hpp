// Tests of plugin services: makes a PluginCall and records its one answer and the channel
// messages it sent. Test code only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include <nlohmann/json.hpp>

#include "shell/plugins/host/plugin_api.hpp"

namespace tavrix::shell::plugins::plugin_testing {

struct Recorded {
  std::mutex mu;
  std::optional<bool> ok;  // set once answered
  nlohmann::json payload;
  std::vector<std::pair<double, nlohmann::json>> channel;
};

struct TestCall {
  PluginCall call;
  std::shared_ptr<Recorded> got;

  bool answered() const {
    std::lock_guard lock(got->mu);
    return got->ok.has_value();
  }
  bool ok() const {
    std::lock_guard lock(got->mu);
    return got->ok.value_or(false);
  }
  nlohmann::json payload() const {
    std::lock_guard lock(got->mu);
    return got->payload;
  }
  std::string error() const {
    auto p = payload();
    return p.is_string() && !ok() ? p.get<std::string>() : std::string();
  }
};

// The process's Qt application for tests of widgets, on the offscreen platform unless the
// environment names another. Made once; a plain QCoreApplication made earlier is returned as is.
inline QCoreApplication& gui_app() {
  if (auto* existing = QCoreApplication::instance()) return *existing;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "plugin_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

inline TestCall make_call(std::string plugin, std::string op, nlohmann::json args = nlohmann::json::object(),
                          std::string window = "main") {
  auto got = std::make_shared<Recorded>();
  BridgeReply reply("plugin:" + plugin + "|" + op, [got](bool ok, std::string text) {
    std::lock_guard lock(got->mu);
    got->ok = ok;
    got->payload = nlohmann::json::parse(text);
  });
  ChannelSend channel = [got](double id, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(got->mu);
    got->channel.emplace_back(id, nlohmann::json::parse(payload.dump()));
  };
  return TestCall{PluginCall{std::move(plugin), std::move(op), std::move(args), std::move(window), nullptr, nullptr,
                             std::move(reply), std::move(channel)},
                  got};
}

}  // namespace tavrix::shell::plugins::plugin_testing
