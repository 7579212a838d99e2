// What egress management needs of engine control, as small interfaces: the engine lock, the
// engine generation, the record of the TUN configuration in effect, the engine process record's
// mode, and control of the TUN service. Engine control implements them; tests use fakes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/egress/egress_policy.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace tavrix::core::egress {

// The TUN configuration in effect.
struct ActiveTunConfig {
  std::filesystem::path runtime_path;  // the runtime file the TUN service runs with
  std::string source_path;             // the configuration it was derived from (config.json)
  EgressPolicy policy;                 // the policy the runtime file was patched for
  nlohmann::json config;               // what was written to the runtime file
  std::uint64_t generation = 0;        // the engine generation when it was recorded
};

class EngineSeams {
 public:
  virtual ~EngineSeams() = default;
  // The process-wide engine lock (first come, first served).
  virtual util::AsyncMutex& engine_lock() = 0;
  // The engine generation (an atomic load); a value other than a record's means its run is over.
  virtual std::uint64_t engine_generation() const = 0;
  // A copy of the recorded TUN configuration, or nothing; holds the record's lock only for the copy.
  virtual std::optional<ActiveTunConfig> config_cache_get() = 0;
  // Replaces the record's content.
  virtual void config_cache_set(ActiveTunConfig config) = 0;
  // The engine process record read once: true when it runs in TUN mode and is not stopping.
  virtual bool engine_in_tun_mode_and_not_stopping() = 0;
};

enum class ServiceState { NotInstalled, Stopped, StartPending, Running, StopPending, Other };

class TunServiceControl {
 public:
  virtual ~TunServiceControl() = default;
  // Short synchronous call; never fails (NotInstalled / Other on errors).
  virtual ServiceState query_service_state() = 0;
  // Stops the service, waits until it is stopped and starts it again with the runtime file.
  // Blocks: call it on the blocking pool.
  virtual util::Status restart_tun_service(const std::string& engine, const std::string& runtime_config) = 0;
};

}  // namespace tavrix::core::egress
