/*
 * Finds out who listens on the ports the engine needs and ends those processes. A connect probe
 * decides whether a port is taken, and the check and the cleanup look up process ids only after it
 * succeeds. kill_orphans runs prestart_check first and then kill_pids port by port; a failed
 * cleanup puts the error's detailed text in the log, while the caller gets port_occupied_message.
 * Ports can open or close between these steps, so kill_pids probes again before it acts.
 */
#include "core/engine/prestart.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/engine/port_probe.hpp"
#include "core/engine/written.hpp"
#include "platform/port_listeners.hpp"
#include "platform/process_control.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tavrix::core::engine {
namespace {

// Ids that are never ended: 0 names no process, 4 is the system process on Windows.
constexpr std::uint32_t kNoProcess = 0;
constexpr std::uint32_t kSystemProcess = 4;

}  // namespace

nlohmann::ordered_json PrestartCheckResult::to_json() const {
  // Process names and paths may hold bytes that are not valid UTF-8, on which dump() would throw;
  // utf8_lossy comes first for that reason.
  auto text_or_null = [](const std::string& t) {
    return t.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(util::utf8_lossy(t));
  };
  nlohmann::ordered_json j;
  j["port_occupied"] = port_occupied;
  j["orphan_pids"] = orphan_pids;
  j["orphan_processes"] = nlohmann::ordered_json::array();
  for (const auto& p : orphan_processes) {
    nlohmann::ordered_json o;
    o["pid"] = p.pid;
    o["name"] = text_or_null(p.identity.name);
    o["path"] = text_or_null(p.identity.path);
    j["orphan_processes"].push_back(std::move(o));
  }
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
  if (kind == Kind::NotTheEngine)
    return fmt::format("port {} is held by a process that is not the engine; pids={}, killed={}, errors={}", port,
                       pid_list(found), pid_list(killed), quoted_list(errors));
  return fmt::format("port {} is still occupied after cleanup; pids={}, killed={}, errors={}", port,
                     pid_list(found), pid_list(killed), quoted_list(errors));
}

// Compares the spelled paths first, which needs no file to exist, and asks the file system only
// when they differ. An empty path on either side never matches, so an unidentified process does
// not count as the engine. "/opt/tavrix/./sing-box" normalises to "/opt/tavrix/sing-box" and
// matches without a file access.
bool runs_program(const std::string& executable, const std::filesystem::path& program) {
  if (executable.empty() || program.empty()) return false;
  // Going through u8string reads the bytes as UTF-8; on Windows a plain string would be read in
  // the system's code page.
  const std::filesystem::path exe(std::u8string(executable.begin(), executable.end()));
  if (exe.lexically_normal() == program.lexically_normal()) return true;
  // The same file under another name (a link, another spelling of the folder).
  std::error_code ec;
  return std::filesystem::equivalent(exe, program, ec) && !ec;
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

// Probes, looks up, kills, then waits. A refused or failed kill does not end the loop, because the
// end of another listener may still free the port.
PortCleanupResult kill_pids(EngineRuntime& engine, std::uint16_t port,
                            const std::optional<std::filesystem::path>& only_program) {
  if (!port_has_listener(engine, port)) return std::vector<std::uint32_t>{};
  auto found = find_listening_pids(engine, port);
  if (found.empty()) return PortCleanupError{PortCleanupError::Kind::NoKillablePid, port, {}, {}, {}};

  auto& processes = engine.processes();
  const auto self = processes.self_pid();
  std::vector<std::uint32_t> killed;
  std::vector<std::string> errors;
  bool left_foreign = false;
  for (auto pid : found) {
    // These refusals come before the program check, so they hold with and without `only_program`.
    // They do not set left_foreign, so the release wait below still runs.
    if (pid == self) {
      errors.push_back(fmt::format("pid {}: refusing to kill this process itself", pid));
      continue;
    }
    if (pid == kNoProcess || pid == kSystemProcess) {
      errors.push_back(fmt::format("pid {}: refusing to kill a system process", pid));
      continue;
    }
    if (only_program) {
      // Read right before the kill, because an id seen in an earlier check may by now belong to
      // another process.
      auto id = processes.identify(pid);
      if (!runs_program(id.path, *only_program)) {
        left_foreign = true;
        errors.push_back(fmt::format("pid {}: {} ({}) is not the engine, left running", pid,
                                     id.name.empty() ? "unknown" : id.name,
                                     id.path.empty() ? "executable unknown" : id.path));
        continue;
      }
    }
    auto r = processes.kill(pid);
    if (r.ok()) {
      killed.push_back(pid);
    } else {
      errors.push_back(fmt::format("pid {}: {}", pid, r.error()));
    }
  }

  // A holder that is left running keeps the port: no point in waiting for it to close.
  if (left_foreign && port_has_listener(engine, port)) {
    return PortCleanupError{PortCleanupError::Kind::NotTheEngine, port, std::move(found), std::move(killed),
                            std::move(errors)};
  }

  const auto& s = engine.settings();
  // The probe comes before the time check, so the port is tried at least once after the kills,
  // even with a deadline of zero. With 300 ms and a 20 ms poll, the tries go on until a probe that
  // still connects ends 300 ms or more after this point.
  const auto deadline = std::chrono::steady_clock::now() + s.cleanup_release_deadline;
  for (;;) {
    // A closed port is a success even when some kills failed; the collected errors are then
    // dropped.
    if (!port_has_listener(engine, port)) return killed;
    if (std::chrono::steady_clock::now() >= deadline) {
      return PortCleanupError{PortCleanupError::Kind::StillOccupied, port, std::move(found),
                              std::move(killed), std::move(errors)};
    }
    std::this_thread::sleep_for(s.cleanup_release_poll);
  }
}

std::vector<std::uint16_t> ports_to_check(EngineRuntime& engine, std::optional<std::uint16_t> port_arg) {
  // The proxy port comes first. kill_orphans stops at the first port it cannot free, so with both
  // stuck its message names the proxy port.
  std::vector<std::uint16_t> ports{port_arg ? *port_arg : engine.read_proxy_port()};
  // The engine cannot start either when its control port is taken.
  const auto control = engine.settings().control_port;
  if (control != 0 && control != ports.front()) ports.push_back(control);
  return ports;
}

PrestartCheckResult prestart_check(EngineRuntime& engine, std::optional<std::uint16_t> port_arg) {
  PrestartCheckResult result;
  for (const auto port : ports_to_check(engine, port_arg)) {
    const bool occupied = port_has_listener(engine, port);
    std::vector<std::uint32_t> pids;
    if (occupied) pids = find_listening_pids(engine, port);
    util::log::info(kPrestartTarget, "[prestart] check: port={} port_occupied={} orphan_pids={}", port,
                    bool_text(occupied), pid_list(pids));
    result.port_occupied = result.port_occupied || occupied;
    for (auto pid : pids) {
      // A process holding both ports turns up in both lookups. Skipping it here keeps orphan_pids
      // and orphan_processes in step, index by index.
      if (std::find(result.orphan_pids.begin(), result.orphan_pids.end(), pid) != result.orphan_pids.end()) continue;
      result.orphan_pids.push_back(pid);
      OrphanProcess holder{pid, engine.processes().identify(pid)};
      util::log::info(kPrestartTarget, "[prestart] holder pid={} name={} path={}", pid,
                      holder.identity.name.empty() ? "unknown" : holder.identity.name,
                      holder.identity.path.empty() ? "unknown" : holder.identity.path);
      result.orphan_processes.push_back(std::move(holder));
    }
  }
  return result;
}

KillOrphansResult kill_orphans(EngineRuntime& engine, std::optional<std::uint16_t> port_arg) {
  const auto ports = ports_to_check(engine, port_arg);
  auto check = prestart_check(engine, port_arg);
  if (!check.port_occupied) return {true, {}, true, "no orphans found"};
  // Taken, but no id was found: the ports are probed again to name the one in question. If they
  // have all closed meanwhile, the answer is that of a free port.
  if (check.orphan_pids.empty()) {
    for (const auto port : ports)
      if (port_has_listener(engine, port)) return {false, {}, false, port_occupied_message(port)};
    return {true, {}, true, "no orphans found"};
  }

  KillOrphansResult result{true, {}, true, {}};
  // Goes over the free ports too, for which kill_pids gives an empty list without a lookup. When
  // one process held both, its end in the first round usually frees the second port as well.
  for (const auto port : ports) {
    auto cleanup = kill_pids(engine, port);
    if (auto* killed = std::get_if<std::vector<std::uint32_t>>(&cleanup)) {
      result.killed_pids.insert(result.killed_pids.end(), killed->begin(), killed->end());
    } else {
      auto& err = std::get<PortCleanupError>(cleanup);
      util::log::warn(kPrestartTarget, "[prestart] kill_orphans failed: {}", err.text());
      // What was ended before the failure stays in the answer, and the remaining ports are not
      // tried.
      result.killed_pids.insert(result.killed_pids.end(), err.killed.begin(), err.killed.end());
      result.success = false;
      result.port_released = false;
      result.message = port_occupied_message(err.port);
      break;
    }
  }
  // The list can be empty: a port that closed by itself after the check gives "killed [], port
  // released".
  if (result.success) result.message = fmt::format("killed {}, port released", pid_list(result.killed_pids));
  util::log::info(kPrestartTarget, "[prestart] kill_orphans: killed={} port_released={}",
                  pid_list(result.killed_pids), bool_text(result.port_released));
  return result;
}

}  // namespace tavrix::core::engine
