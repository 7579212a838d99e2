// The application handle that command bodies and long-lived tasks receive. The shell builds it
// once (Qt side) and owns it; core code only sees these interfaces.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/app/app_data.hpp"
#include "core/app/shell_services.hpp"
#include "core/commands/bodies.hpp"
#include "core/events.hpp"
#include "core/product/product_config.hpp"
#include "platform/paths.hpp"
#include "util/async.hpp"

namespace tavrix::core {

// The application's per-user folders, resolved by the platform's path facility
// (platform::resolve_app_paths).
using AppPaths = platform::AppPaths;

class App {
 public:
  App(const ProductConfig& product, util::Runtime& runtime, EventSink& events, AppPaths paths,
      ShellServices* shell)
      : product_(product), runtime_(runtime), events_(events), paths_(std::move(paths)), shell_(shell) {}
  virtual ~App() = default;

  const ProductConfig& product() const { return product_; }
  util::Runtime& runtime() { return runtime_; }
  EventSink& events() { return events_; }
  const AppPaths& paths() const { return paths_; }
  // Window and desktop operations of the shell; null where no shell runs (core tests).
  ShellServices* shell() { return shell_; }

  // AppData is "managed" by setup: absent until setup registers it, then never replaced.
  void manage_app_data(std::shared_ptr<AppData> data) {
    std::lock_guard lock(mu_);
    if (!app_data_) app_data_ = std::move(data);
  }
  std::shared_ptr<AppData> app_data() const {
    std::lock_guard lock(mu_);
    return app_data_;
  }

  // The engine and network subsystems, wired once at start-up before the first command; null
  // while a subsystem is not wired.
  void wire(EngineCommands* engine, NetworkCommands* network) {
    engine_ = engine;
    network_ = network;
  }
  EngineCommands* engine() { return engine_; }
  NetworkCommands* network() { return network_; }

 private:
  const ProductConfig& product_;
  util::Runtime& runtime_;
  EventSink& events_;
  AppPaths paths_;
  ShellServices* shell_;
  mutable std::mutex mu_;
  std::shared_ptr<AppData> app_data_;
  EngineCommands* engine_ = nullptr;
  NetworkCommands* network_ = nullptr;
};

}  // namespace tavrix::core
