// One application with its engine control on its own folders and ports, the stand-in engine as
// the engine, the Linux system-proxy stand-in in the data folder, and short injected waits.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/app.hpp"
#include "core/engine/engine_commands.hpp"
#include "platform/linux/system_proxy_linux.hpp"
#include "support/fakes/listening_child.hpp"
#include "support/fakes/log_capture.hpp"
#include "support/fakes/run_task.hpp"
#include "support/fakes/waiting_events.hpp"
#include "support/temp_dir.hpp"

namespace tavrix::test {

using Json = nlohmann::ordered_json;

// Fields not set here keep their EngineSettings defaults. The waits are cut to milliseconds except
// the two deadlines, 15 s and 5 s, which leave a loaded machine room before a test gives up.
inline core::engine::EngineSettings quick_settings(std::uint16_t control_port) {
  using namespace std::chrono_literals;
  core::engine::EngineSettings s;
  s.control_port = control_port;
  s.port_probe_timeout = 200ms;
  s.readiness_connect_timeout = 200ms;
  s.readiness_retry_interval = 20ms;
  s.readiness_deadline = 15s;
  s.cleanup_release_deadline = 5s;
  s.cleanup_release_poll = 20ms;
  s.settle_local = 100ms;
  s.stop_kill_wait = 50ms;
  s.stop_port_wait_step = 20ms;
  s.stop_port_wait_limit = 100ms;
  return s;
}

// Tests start the engine through control's commands, follow it through its runtime snapshot and
// the events, and check the proxy by reading the data folder back through system_proxy.
struct EngineHarness {
  EngineHarness()
      : proxy_port(unused_port()),
        control_port(unused_port()),
        app(product, rt, events, paths(), nullptr),
        control(app, quick_settings(control_port)),
        system_proxy(dir.path() / "data") {
    // This can't be done in the initialiser list's app entry, because control is itself built from
    // app and comes after it.
    app.wire(&control.commands(), nullptr);
    // The file stream creates no folders. It relies on paths(), called while app was being built,
    // having made the config folder.
    write_config();
  }
  ~EngineHarness() {
    (void)run_task(rt, control.commands().stop());
    rt.stop();
  }

  // Also creates the config and data folders. Calling it again is harmless, since existing folders
  // are accepted, and it returns the same paths for the life of dir.
  core::AppPaths paths() const {
    core::AppPaths p;
    p.config_dir = dir.path() / "config";
    p.data_dir = dir.path() / "data";
    p.log_dir = dir.path() / "logs";
    p.exe_dir = TAVRIX_STANDIN_ENGINE_DIR;
    std::filesystem::create_directories(p.config_dir);
    std::filesystem::create_directories(p.data_dir);
    return p;
  }
  std::filesystem::path config_path() const { return dir.path() / "config" / "config.json"; }

  void write_config() {
    // Both ports must match the harness: proxy_port is what tests expect in proxy_server(), and
    // control_port is the one also given to quick_settings().
    Json doc = {
        {"log", {{"level", "info"}}},
        {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", proxy_port}}})},
        {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
        {"route", {{"final", "direct"}}},
        {"experimental",
         {{"clash_api", {{"external_controller", fmt::format("127.0.0.1:{}", control_port)}, {"secret", "s3cret"}}}}},
    };
    std::ofstream(config_path(), std::ios::trunc) << doc.dump(2);
  }

  // Blocks the test thread until the command has returned. Tests then use wait_state() to see the
  // engine reach Running.
  core::JsonResult start(core::ProxyMode mode) {
    return run_task(rt, control.commands().start(config_path().string(), mode));
  }
  core::engine::EngineState state() { return control.runtime().snapshot(); }
  ::testing::AssertionResult wait_state(core::engine::EngineStateKind kind) {
    if (events.wait([&] { return state().kind == kind; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "engine state is " << state().to_json().dump();
  }
  std::optional<std::uint32_t> engine_pid() { return control.runtime().process_manager_snapshot().child_pid; }

  // The LAN settings of the system-proxy stand-in: whether the proxy is on, and its server.
  bool proxy_on() {
    // A failed read gives false as well, so false alone doesn't prove the proxy is off;
    // proxy_server() tells the two apart by returning "unreadable".
    auto lan = system_proxy.read_lan_settings();
    return lan && (lan->flags & platform::kProxyTypeProxy) != 0;
  }
  std::string proxy_server() {
    auto lan = system_proxy.read_lan_settings();
    return lan ? lan->proxy_server : std::string("unreadable");
  }

  // Declaration order matters from here on: members are built top to bottom, and app and control
  // need dir, rt, events, product and the ports before them. Destruction runs the other way, so
  // logs outlives them all.
  LogCapture logs;
  TempDir dir;
  util::Runtime rt{4, 2};
  WaitingEvents events;
  core::ProductConfig product;
  std::uint16_t proxy_port;
  std::uint16_t control_port;
  core::App app;
  core::engine::EngineControl control;
  platform::LinuxSystemProxy system_proxy;
};

// Whether the process is gone: no such process (reaped children only; the engine's child handle
// reaps it when it ends).
inline bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The messages of that target, in order.
inline std::vector<std::string> messages(const LogCapture& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.target == target) out.push_back(r.message);
  return out;
}

}  // namespace tavrix::test
