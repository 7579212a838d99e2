// The pre-start port check and the listener cleanup: whether the local proxy port is taken, who
// listens on it, and ending those processes (never this process itself, nor the ids 0 and 4,
// which name no process or the system on Windows).
//
// Everything here blocks (tools, probes, the wait for the port to close): the commands run on the
// GUI thread as the dispatcher's synchronous commands; engine start runs kill_pids on a
// blocking-task thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/runtime.hpp"

namespace tavrix::core::engine {

inline constexpr std::string_view kPrestartTarget = "velmo_sing_box_lib::commands::prestart";

struct PrestartCheckResult {
  bool port_occupied = false;
  std::vector<std::uint32_t> orphan_pids;
  // {"port_occupied":..,"orphan_pids":[..]}
  nlohmann::ordered_json to_json() const;
};

struct KillOrphansResult {
  bool success = false;
  std::vector<std::uint32_t> killed_pids;
  bool port_released = false;
  std::string message;
  // {"success":..,"killed_pids":[..],"port_released":..,"message":".."}
  nlohmann::ordered_json to_json() const;
};

struct PortCleanupError {
  enum class Kind { NoKillablePid, StillOccupied };
  Kind kind = Kind::NoKillablePid;
  std::uint16_t port = 0;
  std::vector<std::uint32_t> found;   // StillOccupied: the listeners found
  std::vector<std::uint32_t> killed;  // StillOccupied: the ones ended
  std::vector<std::string> errors;    // StillOccupied: "pid {}: {}" per failure
  std::string text() const;
};

// The ids ended (empty when the port was already free), or why the port is still taken.
using PortCleanupResult = std::variant<std::vector<std::uint32_t>, PortCleanupError>;

// "PORT_OCCUPIED_CANNOT_START:{port}: port is occupied and Tavrix could not stop the process"
std::string port_occupied_message(std::uint16_t port);

// A loopback connect to the port within the probe timeout.
bool port_has_listener(EngineRuntime& engine, std::uint16_t port);

// The processes listening on the port (empty when the lookup cannot run).
std::vector<std::uint32_t> find_listening_pids(EngineRuntime& engine, std::uint16_t port);

// Ends the listeners of the port and waits (up to the release deadline) for it to close.
PortCleanupResult kill_pids(EngineRuntime& engine, std::uint16_t port);

// Without a port, both use the configured proxy port (read_proxy_port).
PrestartCheckResult prestart_check(EngineRuntime& engine, std::optional<std::uint16_t> port);
KillOrphansResult kill_orphans(EngineRuntime& engine, std::optional<std::uint16_t> port);

}  // namespace tavrix::core::engine
