// The application's side of exit, session end, power and connectivity events: the system-proxy
// clean-up with its "set by us, not yet cleared" mark, and the "lifecycle-events" thread.
//
// Built by setup right after engine control, before the first engine operation; destroyed before
// engine control. All members are called on the GUI thread.
#pragma once

#include <functional>
#include <memory>

#include "core/lifecycle/lifecycle_events.hpp"
#include "platform/lifecycle_monitor.hpp"

namespace tavrix::core {
class App;
namespace engine {
class EngineControl;
}
}  // namespace tavrix::core

namespace tavrix::app {

struct AppLifecycleOptions {
  core::lifecycle::LifecycleTimings timings;
  core::lifecycle::LifecycleClock clock;  // default: the system's wall clock
  core::lifecycle::LifecycleSleep sleep;  // default: a timer on the run time
  // Starts the session/power/connectivity monitor; default: the platform's.
  std::function<util::Result<platform::StartedLifecycleMonitor>(platform::LifecycleMonitorOptions)> start_monitor;
};

class AppLifecycle {
 public:
  AppLifecycle(core::App& app, core::engine::EngineControl& engine, AppLifecycleOptions options = {});
  AppLifecycle(const AppLifecycle&) = delete;
  AppLifecycle& operator=(const AppLifecycle&) = delete;
  ~AppLifecycle();

  // The application is ready: starts the session/power/connectivity monitor and the
  // "lifecycle-events" thread (once).
  void on_ready();
  // The application exits: "[exit] Exit fired, performing final proxy cleanup", then the
  // system-proxy clean-up.
  void on_exit();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tavrix::app
