// The shared records of engine control, in one object per application: the engine state cell,
// the record of the engine this process started (PROCESS_MANAGER), the engine lock, the
// generation and action counters, the egress signals, and the readers of the local proxy port.
//
// Every duration and the control port are settings, so that a test can build a fresh runtime on
// ephemeral loopback ports with short waits.
//
// Lock order: engine_lock() first (held across waits by start, stop, reload, quit, the watchdog's
// termination handling and egress policy changes); inside it the short blocking locks (process
// record, state cell, AppData fields) are each taken alone and never across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/app_data.hpp"
#include "core/commands/bodies.hpp"
#include "core/egress/wake.hpp"
#include "core/engine/state_machine.hpp"
#include "core/events.hpp"
#include "util/async.hpp"

namespace tavrix::platform {
class PortListeners;
class ProcessControl;
}  // namespace tavrix::platform

namespace tavrix::core::engine {

inline constexpr std::string_view kCoreTarget = "velmo_sing_box_lib::core";
inline constexpr std::uint16_t kControlPort = 9191;
inline constexpr std::uint16_t kDefaultProxyPort = 6789;
inline constexpr std::string_view kConfigFileName = "config.json";

// "SystemProxy", "ManualProxy", "TunProxy".
std::string_view proxy_mode_name(ProxyMode mode);
// The state machine's mode text: "tun" for TunProxy, "mixed" otherwise.
std::string_view state_mode_text(ProxyMode mode);

// The `mode` argument of `start` as the front end sends it: "TunProxy" (exact case) or the object
// form {"TunProxy": null}. A failure answers the reason that follows
// "invalid args `mode` for command `start`: ", for example
// "unknown variant `tunproxy`, expected one of `SystemProxy`, `ManualProxy`, `TunProxy`".
util::Result<ProxyMode> read_proxy_mode(const nlohmann::ordered_json& value);

struct EngineSettings {
  // The application's configuration folder, where the front end writes config.json; empty when
  // it could not be resolved.
  std::filesystem::path config_dir;
  std::uint16_t control_port = kControlPort;

  // Loopback port probes (start, stop, pre-start check, cleanup).
  std::chrono::milliseconds port_probe_timeout{100};
  // Readiness prober.
  std::chrono::milliseconds readiness_connect_timeout{150};
  std::chrono::milliseconds readiness_retry_interval{200};
  std::chrono::milliseconds readiness_deadline{20'000};
  // Listener cleanup: how long to wait for the port to close after the kills, and how often to look.
  std::chrono::milliseconds cleanup_release_deadline{3'000};
  std::chrono::milliseconds cleanup_release_poll{200};
  // Engine start and stop.
  std::chrono::milliseconds settle_local{1'000};
  std::chrono::milliseconds settle_tun{1'500};
  std::chrono::milliseconds stop_kill_wait{500};
  std::chrono::milliseconds stop_port_wait_step{100};
  std::chrono::milliseconds stop_port_wait_limit{500};
};

// The handle of a spawned engine child. Dropping the last reference closes this process's handle
// and does not end the child.
class EngineChild {
 public:
  virtual ~EngineChild() = default;
  virtual std::uint32_t pid() const = 0;
};

// The record of the engine this process started.
struct ProcessManager {
  std::shared_ptr<EngineChild> child;                 // absent in TUN mode
  std::shared_ptr<const ProxyMode> mode;
  std::shared_ptr<const std::string> config_path;     // the path `start` received
  bool is_stopping = false;
};

struct ProcessManagerSnapshot {
  std::optional<std::uint32_t> child_pid;
  std::optional<bool> child_alive;  // true whenever a child is recorded (not a liveness test)
  std::optional<ProxyMode> mode;

  // Written forms for log lines: Some(1234) / Some(true) / Some(SystemProxy) / None.
  std::string child_pid_text() const;
  std::string child_alive_text() const;
  std::string mode_text() const;
};

// The process record, locked for as long as the guard lives. Keep it short; never wait under it.
class ProcessManagerGuard {
 public:
  ProcessManagerGuard(std::mutex& mu, ProcessManager& pm) : lock_(mu), pm_(&pm) {}
  ProcessManager* operator->() { return pm_; }
  ProcessManager& operator*() { return *pm_; }

 private:
  std::unique_lock<std::mutex> lock_;
  ProcessManager* pm_;
};

// What the runtime works with. The references must outlive the runtime.
struct EngineDeps {
  util::asio::any_io_executor executor;           // the async run time's workers
  EventSink* events = nullptr;
  std::shared_ptr<AppData> app_data;              // where is_running keeps the secret
  platform::PortListeners* listeners = nullptr;   // who listens on a port
  platform::ProcessControl* processes = nullptr;  // ending processes
};

class EngineRuntime {
 public:
  explicit EngineRuntime(EngineDeps deps, EngineSettings settings = {}, WallClock clock = {});
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  const EngineSettings& settings() const { return settings_; }
  util::asio::any_io_executor executor() const { return deps_.executor; }
  EventSink& events() { return *deps_.events; }
  const std::shared_ptr<AppData>& app_data() const { return deps_.app_data; }
  platform::PortListeners& listeners() { return *deps_.listeners; }
  platform::ProcessControl& processes() { return *deps_.processes; }

  // --- engine state ---
  EngineStateCell& state() { return cell_; }
  EngineState snapshot() const { return cell_.snapshot(); }
  util::Result<EngineState> transition(const EngineEvent& event) {
    return cell_.transition(*deps_.events, event);
  }

  // --- PROCESS_MANAGER ---
  ProcessManagerGuard lock_process_manager() { return {pm_mu_, pm_}; }
  ProcessManagerSnapshot process_manager_snapshot();
  // The recorded mode and configuration path, only when both are recorded.
  std::optional<std::pair<ProxyMode, std::string>> process_manager_mode_and_path();
  // Drops the recorded child (handle closed, process left alone), mode and path; is_stopping false.
  void clear_process_manager();

  // --- ENGINE_LOCK, ENGINE_GENERATION, ENGINE_ACTION_COUNTER ---
  util::AsyncMutex& engine_lock() { return engine_lock_; }
  std::uint64_t engine_generation() const { return generation_.load(); }
  // Raises the generation by one and wakes the egress monitor; answers the new value.
  std::uint64_t bump_engine_generation();
  // The number of the next engine operation (0 for the first).
  std::uint64_t next_action() { return action_counter_.fetch_add(1); }

  // --- egress wake-up and flags ---
  egress::EgressSignals& egress() { return egress_; }

  // --- ports ---
  // The listen_port of the inbound typed and tagged "mixed" in config.json, else 6789.
  std::uint16_t read_proxy_port() const;
  // The ports a start probes for leftover listeners: [port, control port], or the control port
  // alone when they are equal.
  std::vector<std::uint16_t> listener_ports(std::uint16_t port) const;

  // Keeps the secret in AppData (every call, whatever the state), then answers whether the
  // engine state is running. Nothing else is examined.
  bool is_running_body(std::string secret);

 private:
  EngineDeps deps_;
  EngineSettings settings_;
  EngineStateCell cell_;
  std::mutex pm_mu_;
  ProcessManager pm_;
  util::AsyncMutex engine_lock_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> action_counter_{0};
  egress::EgressSignals egress_;
};

// read_proxy_port on a given config.json: 6789 whenever the file is missing, unreadable, not
// JSON, or has no qualifying inbound with a port from 1 to 65535.
std::uint16_t read_proxy_port_file(const std::filesystem::path& config_json);

}  // namespace tavrix::core::engine
