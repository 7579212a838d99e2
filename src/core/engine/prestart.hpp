// The pre-start port check and the listener cleanup: whether the local proxy port is taken, who
// listens on it (which program each listener runs), and ending those processes (never this
// process itself, nor the ids 0 and 4, which name no process or the system on Windows).
//
// Who may be ended: the `kill_orphans` command ends every listener, because the user agreed in
// the repair dialog after seeing them; the clean-up at the start of the engine ends only a process
// that runs the shipped engine's program (an engine of ours left over), and any other holder makes
// the start fail so that the user is asked.
//
// Everything here blocks (tools, probes, the wait for the port to close): the commands run on the
// GUI thread as the dispatcher's synchronous commands; engine start runs kill_pids on a
// blocking-task thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/runtime.hpp"
#include "platform/process_control.hpp"

namespace tavrix::core::engine {

inline constexpr std::string_view kPrestartTarget = "velmo_sing_box_lib::commands::prestart";

// A process that listens on the port, as the user is shown it.
struct OrphanProcess {
  std::uint32_t pid = 0;
  platform::ProcessIdentity identity;  // empty texts: unknown
};

struct PrestartCheckResult {
  bool port_occupied = false;
  std::vector<std::uint32_t> orphan_pids;
  // Who each of orphan_pids is, in the same order.
  std::vector<OrphanProcess> orphan_processes;
  // {"port_occupied":..,"orphan_pids":[..],"orphan_processes":[{"pid":..,"name":..,"path":..}]};
  // a name or path that is not known is null.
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
  // NotTheEngine: a listener runs another program than the one the clean-up may end; it was
  // left running (the others were still ended) and the port stays taken.
  enum class Kind { NoKillablePid, StillOccupied, NotTheEngine };
  Kind kind = Kind::NoKillablePid;
  std::uint16_t port = 0;
  std::vector<std::uint32_t> found;   // StillOccupied, NotTheEngine: the listeners found
  std::vector<std::uint32_t> killed;  // StillOccupied, NotTheEngine: the ones ended
  std::vector<std::string> errors;    // StillOccupied, NotTheEngine: "pid {}: {}" per failure or holder left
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

// Ends the listeners of the port and waits (up to the release deadline) for it to close. With
// `only_program`, a listener is ended only when it runs that program (none when the path is
// empty); any other listener is left running and the answer is NotTheEngine at once.
PortCleanupResult kill_pids(EngineRuntime& engine, std::uint16_t port,
                            const std::optional<std::filesystem::path>& only_program = std::nullopt);

// Whether an executable path, as ProcessControl::identify gives it, names `program`.
bool runs_program(const std::string& executable, const std::filesystem::path& program);

// Without a port, both use the configured proxy port (read_proxy_port).
// The ports the engine needs free: the proxy port (`port`, else the stored one) and the control
// port of the settings (when it is not 0 and not the same). A holder of either is listed once.
std::vector<std::uint16_t> ports_to_check(EngineRuntime& engine, std::optional<std::uint16_t> port);
PrestartCheckResult prestart_check(EngineRuntime& engine, std::optional<std::uint16_t> port);
KillOrphansResult kill_orphans(EngineRuntime& engine, std::optional<std::uint16_t> port);

}  // namespace tavrix::core::engine
