// The engine's command bodies and the object the shell wires into App.
//
// EngineControl owns this system's listener lookup and process control, the EngineRuntime with
// the shared engine records, and the command bodies; build it once at setup and pass
// &commands() to App::wire.
#pragma once

#include <memory>

#include "core/app/app.hpp"
#include "core/commands/bodies.hpp"
#include "core/engine/carrier.hpp"
#include "core/engine/runtime.hpp"

namespace tavrix::platform {
class SystemProxy;
class EgressTables;
}

namespace tavrix::core::engine {

class EngineCommandBodies : public EngineCommands {
 public:
  EngineCommandBodies(EngineRuntime& engine, EngineCarrier& carrier) : engine_(engine), carrier_(carrier) {}

  util::Task<JsonResult> start(std::string path, ProxyMode mode) override;
  util::Task<JsonResult> stop() override;
  JsonResult is_running(std::string secret) override;
  util::Task<JsonResult> reload_config() override;
  util::Task<JsonResult> read_effective_config() override;
  util::Task<JsonResult> engine_ensure_installed() override;
  util::Task<JsonResult> engine_probe() override;
  util::Task<JsonResult> version() override;

  JsonResult get_engine_state() override;
  JsonResult clear_engine_error() override;
  JsonResult prestart_check(std::optional<std::uint16_t> port) override;
  JsonResult kill_orphans(std::optional<std::uint16_t> port) override;

 private:
  EngineRuntime& engine_;
  EngineCarrier& carrier_;
};

class EngineControl {
 public:
  // Uses the app's executor, events and configuration folder; the AppData it keeps the secret in
  // is the app's (registered here when setup has not done so yet). `settings.config_dir` is
  // replaced by the app's configuration folder. The engine runs from the app's executable folder
  // (paths().exe_dir), its daily log files go to paths().log_dir; the system proxy is the
  // platform's (its Linux stand-in keeps its state in paths().data_dir).
  explicit EngineControl(App& app, EngineSettings settings = {});
  EngineControl(const EngineControl&) = delete;
  EngineControl& operator=(const EngineControl&) = delete;
  ~EngineControl();

  EngineRuntime& runtime() { return *runtime_; }
  // The child-process carrier; the quit routine stops the engine with
  // engine_stop(runtime(), carrier()).
  EngineCarrier& carrier() { return carrier_; }
  EngineCommands& commands() { return *commands_; }

 private:
  std::unique_ptr<platform::PortListeners> listeners_;
  std::unique_ptr<platform::ProcessControl> processes_;
  std::unique_ptr<platform::SystemProxy> system_proxy_;
  std::unique_ptr<platform::EgressTables> egress_tables_;
  std::unique_ptr<EngineRuntime> runtime_;
  EngineCarrier carrier_;
  std::unique_ptr<EngineCommandBodies> commands_;
};

}  // namespace tavrix::core::engine
