#include "core/engine/prestart.hpp"

#include <chrono>
#include <thread>

#include "core/engine/port_probe.hpp"
#include "core/engine/written.hpp"
#include "platform/port_listeners.hpp"
#include "platform/process_control.hpp"
#include "util/log.hpp"

namespace tavrix::core::engine {
namespace {

// Ids that are never ended: 0 names no process, 4 is the system process on Windows.
constexpr std::uint32_t kNoProcess = 0;
constexpr std::uint32_t kSystemProcess = 4;

}  // namespace

nlohmann::ordered_json PrestartCheckResult::to_json() const {
  nlohmann::ordered_json j;
  j["port_occupied"] = port_occupied;
  j["orphan_pids"] = orphan_pids;
  return j;
}

nlohmann::ordered_json KillOrphansResult::to_json() const {
  nlohmann::ordered_json j;
  j["success"] = success;
  j["killed_pids"] = killed_pids;
  j["port_released"] = port_released;
  j["message"] = message;
  return j;
}

std::string PortCleanupError::text() const {
  if (kind == Kind::NoKillablePid)
    return fmt::format("port {} is occupied but no killable listener PID was found", port);
  return fmt::format("port {} is still occupied after cleanup; pids={}, killed={}, errors={}", port,
                     pid_list(found), pid_list(killed), quoted_list(errors));
}

std::string port_occupied_message(std::uint16_t port) {
  return fmt::format("PORT_OCCUPIED_CANNOT_START:{}: port is occupied and Tavrix could not stop the process",
                     port);
}

bool port_has_listener(EngineRuntime& engine, std::uint16_t port) {
  return probe_loopback_blocking(port, engine.settings().port_probe_timeout);
}

std::vector<std::uint32_t> find_listening_pids(EngineRuntime& engine, std::uint16_t port) {
  return engine.listeners().listening_pids(port);
}

PortCleanupResult kill_pids(EngineRuntime& engine, std::uint16_t port) {
  if (!port_has_listener(engine, port)) return std::vector<std::uint32_t>{};
  auto found = find_listening_pids(engine, port);
  if (found.empty()) return PortCleanupError{PortCleanupError::Kind::NoKillablePid, port, {}, {}, {}};

  auto& processes = engine.processes();
  const auto self = processes.self_pid();
  std::vector<std::uint32_t> killed;
  std::vector<std::string> errors;
  for (auto pid : found) {
    if (pid == self) {
      errors.push_back(fmt::format("pid {}: refusing to kill this process itself", pid));
      continue;
    }
    if (pid == kNoProcess || pid == kSystemProcess) {
      errors.push_back(fmt::format("pid {}: refusing to kill a system process", pid));
      continue;
    }
    auto r = processes.kill(pid);
    if (r.ok()) {
      killed.push_back(pid);
    } else {
      errors.push_back(fmt::format("pid {}: {}", pid, r.error()));
    }
  }

  const auto& s = engine.settings();
  const auto deadline = std::chrono::steady_clock::now() + s.cleanup_release_deadline;
  for (;;) {
    if (!port_has_listener(engine, port)) return killed;
    if (std::chrono::steady_clock::now() >= deadline) {
      return PortCleanupError{PortCleanupError::Kind::StillOccupied, port, std::move(found),
                              std::move(killed), std::move(errors)};
    }
    std::this_thread::sleep_for(s.cleanup_release_poll);
  }
}

PrestartCheckResult prestart_check(EngineRuntime& engine, std::optional<std::uint16_t> port_arg) {
  const auto port = port_arg ? *port_arg : engine.read_proxy_port();
  PrestartCheckResult result;
  result.port_occupied = port_has_listener(engine, port);
  if (result.port_occupied) result.orphan_pids = find_listening_pids(engine, port);
  util::log::info(kPrestartTarget, "[prestart] check: port={} port_occupied={} orphan_pids={}", port,
                  bool_text(result.port_occupied), pid_list(result.orphan_pids));
  return result;
}

KillOrphansResult kill_orphans(EngineRuntime& engine, std::optional<std::uint16_t> port_arg) {
  const auto port = port_arg ? *port_arg : engine.read_proxy_port();
  auto check = prestart_check(engine, port);
  if (!check.port_occupied) return {true, {}, true, "no orphans found"};
  if (check.orphan_pids.empty()) return {false, {}, false, port_occupied_message(port)};

  KillOrphansResult result;
  auto cleanup = kill_pids(engine, port);
  if (auto* killed = std::get_if<std::vector<std::uint32_t>>(&cleanup)) {
    result = {true, std::move(*killed), true, {}};
    result.message = fmt::format("killed {}, port released", pid_list(result.killed_pids));
  } else {
    auto& err = std::get<PortCleanupError>(cleanup);
    util::log::warn(kPrestartTarget, "[prestart] kill_orphans failed: {}", err.text());
    result = {false, err.killed, false, port_occupied_message(err.port)};
  }
  util::log::info(kPrestartTarget, "[prestart] kill_orphans: killed={} port_released={}",
                  pid_list(result.killed_pids), bool_text(result.port_released));
  return result;
}

}  // namespace tavrix::core::engine
