/*
 * Starts and stops the engine, either as a child process or through the TUN service, and keeps the
 * state machine, the process record and the system proxy in step. Start and stop both hold the
 * engine lock from entry to return, so they run one after the other. A start clears leftover
 * listeners, moves the state, launches the engine and hands over to the readiness prober; a launch
 * that fails is undone by abandon_start. The platform stop is shared by that undo and by a normal
 * stop, and takes no engine lock itself. It finds out what to end from the process record, so the
 * record may be cleared only after it.
 */
#include "core/engine/start_stop.hpp"

#include <exception>
#include <variant>

#include <fmt/format.h>

#include "core/engine/monitor.hpp"
#include "core/engine/port_probe.hpp"
#include "core/engine/prestart.hpp"
#include "core/engine/readiness.hpp"
#include "core/engine/tun/tun_engine.hpp"
#include "core/engine/written.hpp"
#include "util/log.hpp"

namespace tavrix::core::engine {
namespace {

// The child-process branch of the start.
util::Task<util::Status> start_child(EngineRuntime& engine, EngineCarrier& carrier, const std::string& path,
                                     ProxyMode mode, std::uint64_t start_epoch, std::uint64_t generation) {
  // This test and a failed spawn both return before the record is touched, so it then still
  // describes the earlier engine.
  if (carrier.engine_program.empty()) {
    co_return util::error("sidecar lookup failed: the application's folder is unknown");
  }
  // Created before the spawn so that the child's first events already have somewhere to go. The
  // sink and the monitor share ownership of it.
  auto queue = std::make_shared<ChildEventQueue>(engine.executor());
  auto spawned = carrier.spawn({carrier.engine_program, {"run", "-c", path, "--disable-color"}}, queue->sink(queue));
  if (!spawned) co_return util::error(fmt::format("spawn failed: {}", spawned.error()));
  auto child = std::move(spawned.value());
  // Read now because the child is moved into its handle further down.
  const auto pid = child->pid();
  util::log::info(kEngineWindowsTarget, "[sing-box] spawned pid={} mode={}", pid, proxy_mode_name(mode));

  // Carries the epoch and generation of this start. A later start or stop raises the generation,
  // so the monitor's number can be told from the current one.
  MonitoredChild monitored{queue, pid, mode, start_epoch, generation};
  co_await attach_singbox_monitor(engine, carrier, std::move(monitored));

  // Declared outside the block so that the older handle is closed after the guard is gone.
  std::shared_ptr<EngineChild> replaced;
  {
    auto pm = engine.lock_process_manager();
    replaced = std::move(pm->child);  // an older child's handle is closed, the process left alone
    // The fields change under one lock, so a snapshot cannot pair the new child with the previous
    // mode.
    pm->child = std::make_shared<ChildHandle>(std::move(child));
    pm->mode = std::make_shared<const ProxyMode>(mode);
    pm->config_path = std::make_shared<const std::string>(path);
    pm->is_stopping = false;
  }

  // The proxy is set after the child is recorded. If it fails, the error leads engine_start into
  // abandon_start, which finds this child and mode in the record, unsets the proxy and kills the
  // child.
  if (mode == ProxyMode::SystemProxy) {
    util::Status set = carrier.set_proxy ? carrier.set_proxy(engine.read_proxy_port())
                                         : util::Status(util::error("the system proxy is not available"));
    if (!set) {
      send_backend_log(engine.events(), 2, fmt::format("Failed to set proxy: {}", set.error()));
      co_return util::error(set.error());
    }
  }
  co_return util::Status{};
}

// Ends leftover listeners on the proxy and control ports, when they are engines of ours (they run
// the shipped engine's program); any other holder is left running and fails the start with the
// port-occupied text, so that the front end asks the user. An error ends the start before any
// state change.
util::Task<util::Status> clear_leftover_listeners(EngineRuntime& engine, EngineCarrier& carrier, std::uint64_t action,
                                                  std::uint16_t port) {
  const auto& s = engine.settings();
  for (auto p : engine.listener_ports(port)) {
    // A port that nobody listens on needs no cleanup.
    if (!co_await probe_loopback(p, s.port_probe_timeout)) continue;
    util::log::warn(kCoreTarget, "[start] action={} :{} already has a listener on entry — previous sing-box still bound?",
                    action, p);
    // Stays empty when the cleanup throws; the text beside it then says why. This keeps a cleanup
    // that broke off apart from one that ran and reported an error.
    std::optional<PortCleanupResult> cleanup;
    std::string join_error;
    try {
      if (carrier.blocking) {
        // The port and program are copied into the task. The engine is held by reference, which is
        // valid because this coroutine waits for the result.
        auto clean = [&engine, p, program = carrier.engine_program] { return kill_pids(engine, p, program); };
        cleanup = co_await run_blocking_on(carrier.blocking, std::move(clean));
      } else {
        cleanup = kill_pids(engine, p, carrier.engine_program);
      }
    } catch (const std::exception& e) {
      join_error = e.what();
    } catch (...) {
      join_error = "unknown failure";
    }
    if (!cleanup) {
      co_return util::error(fmt::format("PORT_OCCUPIED_CANNOT_START:{}: port cleanup join error: {}", p, join_error));
    }
    // A list of process ids means the cleanup succeeded. An empty list is a success too: the
    // listener went away by itself between the probe and the cleanup.
    if (auto* killed = std::get_if<std::vector<std::uint32_t>>(&*cleanup)) {
      if (killed->empty()) {
        util::log::info(kCoreTarget, "[start] action={} :{} listener released before cleanup", action, p);
      } else {
        util::log::info(kCoreTarget, "[start] action={} killed listener pids {} on :{}", action, pid_list(*killed), p);
      }
    } else {
      util::log::error(kCoreTarget, "[start] action={} prestart port cleanup failed: {}", action,
                       std::get<PortCleanupError>(*cleanup).text());
      co_return util::error(port_occupied_message(p));
    }
  }

  co_return util::Status{};
}

// The TUN service did not stop: see engine_stop.
util::Task<util::Status> tun_stop_not_finished(EngineRuntime& engine, EngineCarrier& carrier, std::uint64_t action,
                                               const std::string& reason) {
  // The record keeps the stop as owed (is_stopping), so that the service's late end counts as
  // this stop, not as a crash.
  auto state = engine.snapshot();
  // Only a state of Stopping is rolled back; another state stays as it is.
  if (state.kind == EngineStateKind::Stopping) (void)engine.transition(EngineEvent::rollback_to_running("tun"));
  util::log::warn(kCoreTarget, "[stop] action={} TUN service did not stop; engine state back to {}", action,
                  engine.snapshot().name());
  send_backend_log(engine.events(), 1, fmt::format("Failed to stop TUN process: {}", reason));
  // The epoch is read after the rollback, so the watchdog gets the one that is current now and not
  // the one from before the stop.
  tun::spawn_service_watchdog(engine, carrier, engine.snapshot().epoch, /*seen_running=*/true);
  (void)engine.events().emit(kStatusChangedEvent, nullptr);
  co_return util::error(fmt::format("Failed to stop TUN process: {}", reason));
}

}  // namespace

// The payload is a two-element array, for example [2, "Failed to set proxy: ..."]. The result of
// emitting is dropped, so a lost log event does not change the outcome of a start or stop.
void send_backend_log(EventSink& events, int code, std::string_view message) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::array({code, std::string(message)});
  (void)events.emit(kBackendLogEventName, payload);
}

// Success means the engine was launched and the settling time has passed, not that it answers yet;
// the readiness prober goes on from there. The engine lock is held over all the waits in between.
util::Task<util::Status> engine_start(EngineRuntime& engine, EngineCarrier& carrier, std::string path,
                                      ProxyMode mode) {
  auto lock = co_await engine.engine_lock().lock();
  const auto action = engine.next_action();
  // Taken before the cleanup, so the log lines and the child test below describe what this start
  // found on entry.
  const auto entry = engine.process_manager_snapshot();
  const auto port = engine.read_proxy_port();
  const auto& s = engine.settings();

  // These two probes feed the log line. The cleanup probes again for itself, because a port may
  // change hands in between.
  const bool proxy_listening = co_await probe_loopback(port, s.port_probe_timeout);
  const bool control_listening = co_await probe_loopback(s.control_port, s.port_probe_timeout);
  util::log::info(kCoreTarget,
                  "[start] action={} mode={} state={} pm_child_pid={} pm_child_alive={} pm_mode={} "
                  ":{}_listener={} :{}_listener={}",
                  action, proxy_mode_name(mode), engine.snapshot().name(), entry.child_pid_text(),
                  entry.child_alive_text(), entry.mode_text(), port, bool_text(proxy_listening), s.control_port,
                  bool_text(control_listening));

  // Nothing has been changed in the state or the record yet, so an occupied port leaves both as
  // they were.
  if (auto cleared = co_await clear_leftover_listeners(engine, carrier, action, port); !cleared) co_return cleared;

  if (entry.child_pid) {
    util::log::warn(kCoreTarget, "[start] action={} pm_child_pid={} still alive on entry — spawning on top of a live process",
                    action, entry.child_pid_text());
  }

  // A start is allowed over an engine that still counts as active: the state is first taken to
  // idle, and the start event then sets out from there.
  auto state = engine.snapshot();
  if (state.kind == EngineStateKind::Starting || state.kind == EngineStateKind::Running ||
      state.kind == EngineStateKind::Stopping) {
    util::log::warn(kCoreTarget, "[start] action={} engine in {} state, forcing MarkIdle before restart", action,
                    state.name());
    (void)engine.transition(EngineEvent::mark_idle());
  }
  auto started = engine.transition(EngineEvent::start(std::string(state_mode_text(mode))));
  // No undo is needed at this point, since nothing has been launched.
  if (!started) co_return util::error(fmt::format("state transition rejected: {}", started.error()));
  // Read after the start event, so the epoch belongs to this start. The monitor, the TUN start and
  // the readiness prober are given it.
  const auto start_epoch = engine.snapshot().epoch;
  const auto generation = engine.bump_engine_generation();

  util::Status branch;
  if (mode == ProxyMode::TunProxy) {
    branch = co_await tun::start_tun(engine, carrier, path, start_epoch);
  } else {
    branch = co_await start_child(engine, carrier, path, mode, start_epoch, generation);
  }

  if (branch) {
    // The default settings wait 1500 ms for TUN and 1000 ms for the other modes.
    co_await util::sleep_for(mode == ProxyMode::TunProxy ? s.settle_tun : s.settle_local);
    auto after = engine.process_manager_snapshot();
    util::log::info(kCoreTarget, "[start] action={} spawn returned, handing off to readiness prober (pm_child_pid={} alive={})",
                    action, after.child_pid_text(), after.child_alive_text());
    spawn_readiness_probe(engine, carrier, start_epoch);
    co_return util::Status{};
  }

  util::log::error(kCoreTarget, "[start] action={} PlatformEngine::start failed: {}", action, branch.error());
  // The engine lock is still held here, so the undo goes through platform_stop; engine_stop would
  // wait for that same lock. The caller gets the launch error, whatever the undo meets.
  co_await abandon_start(engine, carrier, branch.error());
  co_return branch;
}

// The order matters: platform_stop needs the recorded mode to know what to end, so the record is
// cleared after it. The state then fails with the reason for the start's failure.
util::Task<void> abandon_start(EngineRuntime& engine, EngineCarrier& carrier, const std::string& reason) {
  (void)co_await platform_stop(engine, carrier);
  engine.clear_process_manager();
  (void)engine.transition(EngineEvent::fail(reason));
}

// Ends the engine named by the record, with the engine lock held by the caller. The child is taken
// out of the record, while the mode and path stay for the caller to clear. An error comes from the
// TUN stop or from a failed kill; a proxy that cannot be unset is logged and the stop goes on.
util::Task<util::Status> platform_stop(EngineRuntime& engine, EngineCarrier& carrier) {
  // Raised before the child is ended, so the generation held by its monitor is already out of date
  // when the end is seen.
  engine.bump_engine_generation();
  std::shared_ptr<EngineChild> child;
  std::optional<ProxyMode> mode;
  {
    auto pm = engine.lock_process_manager();
    // Marks the coming end as wanted. It stays set until the record is cleared or a new child is
    // recorded.
    pm->is_stopping = true;
    if (pm->mode) mode = *pm->mode;
    child = std::move(pm->child);
  }
  // Without a recorded mode there is no engine to end, which counts as success.
  if (!mode) co_return util::Status{};

  std::optional<std::uint32_t> pid;
  if (child) pid = child->pid();
  util::log::info(kEngineWindowsTarget, "[win-stop] entry mode={} pm_child_pid={}", proxy_mode_name(*mode),
                  optional_text(pid));

  // The proxy is unset before the kill, so that programs are not left pointing at a port where
  // nobody listens.
  if (*mode == ProxyMode::SystemProxy) {
    util::Status unset = carrier.unset_proxy ? carrier.unset_proxy()
                                             : util::Status(util::error("the system proxy is not available"));
    if (!unset) {
      util::log::warn(kEngineWindowsTarget, "Failed to unset proxy: {}", unset.error());
      send_backend_log(engine.events(), 2, fmt::format("Failed to unset proxy: {}", unset.error()));
    }
  } else if (*mode == ProxyMode::TunProxy) {
    // The service runs the engine: no child of ours to kill, no wait.
    co_return co_await tun::stop_tun(engine, carrier);
  }

  const auto& s = engine.settings();
  // The cast gives null both for no child and for another kind of child. Past the check below a
  // child is certain, so pid holds a value in the lines that dereference it.
  auto handle = std::dynamic_pointer_cast<ChildHandle>(child);
  if (!handle) {
    co_await util::sleep_for(s.stop_kill_wait);
    util::log::info(kEngineWindowsTarget, "[win-stop] post_kill_alive_check skipped reason=no_child_pid");
    co_return util::Status{};
  }
  auto killed = handle->process().kill();
  if (!killed) {
    util::log::info(kEngineWindowsTarget, "[win-stop] child_kill_result=Err({}) pid={}", killed.error(), *pid);
    co_return killed;
  }
  util::log::info(kEngineWindowsTarget, "[win-stop] child_kill_result=Ok pid={}", *pid);
  co_await util::sleep_for(s.stop_kill_wait);
  // Looked at only after the wait, to give the kill time to work. The result goes to the log
  // alone, where a process that ended without a code is written as 0; one still active does not
  // turn the stop into an error.
  const auto status = handle->process().status();
  // 259 is what Windows reports for a process that is still active.
  const int exit_code = status.ended ? status.code.value_or(0) : 259;
  util::log::info(kEngineWindowsTarget, "[win-stop] post_kill_alive_check pid={} alive={} exit_code={}", *pid,
                  bool_text(!status.ended), exit_code);
  co_return util::Status{};
}

util::Task<util::Status> engine_stop(EngineRuntime& engine, EngineCarrier& carrier) {
  auto lock = co_await engine.engine_lock().lock();
  const auto action = engine.next_action();
  // Kept for later: platform_stop takes the child out of the record and the clear drops the mode,
  // but the TUN test and the last log lines still need them.
  const auto entry = engine.process_manager_snapshot();
  bool stopping_before = false;
  {
    auto pm = engine.lock_process_manager();
    stopping_before = pm->is_stopping;
  }
  util::log::info(kCoreTarget, "[stop] action={} state={} pm_child_pid={} pm_child_alive={} pm_mode={} is_stopping_before={}",
                  action, engine.snapshot().name(), entry.child_pid_text(), entry.child_alive_text(), entry.mode_text(),
                  bool_text(stopping_before));

  auto state = engine.snapshot();
  // An engine that is still starting goes straight to idle, a running one to stopping. Other
  // states stay as they are, and the platform stop runs all the same.
  if (state.kind == EngineStateKind::Starting) {
    (void)engine.transition(EngineEvent::mark_idle());
  } else if (state.kind == EngineStateKind::Running) {
    (void)engine.transition(EngineEvent::stop());
  }

  auto stopped = co_await platform_stop(engine, carrier);
  // In the child-process modes a failed kill is logged here and the stop goes on to clear the
  // record and wait for the port.
  if (!stopped) {
    util::log::error(kCoreTarget, "[stop] action={} PlatformEngine::stop returned error: {}", action, stopped.error());
  }

  if (!stopped && entry.mode == ProxyMode::TunProxy) {
    // The TUN service did not stop (it did not answer or refused): the engine and its DNS change
    // may well still be in place, so the state does not say "not connected". It goes back to
    // running with the record kept and a new watchdog, so that the next disconnect asks the
    // service again and a service that ends after all is taken as this stop; the caller gets the
    // failure.
    co_return co_await tun_stop_not_finished(engine, carrier, action, stopped.error());
  }

  // Read again because the state may have moved during the waits. This copy is not updated by the
  // idle event below, so a normal stop still reads Stopping in the second test and clears the
  // record. Starting or Running at this point keeps the record.
  state = engine.snapshot();
  if (state.kind == EngineStateKind::Stopping) (void)engine.transition(EngineEvent::mark_idle());
  if (state.kind != EngineStateKind::Starting && state.kind != EngineStateKind::Running) engine.clear_process_manager();

  const auto& s = engine.settings();
  const auto port = engine.read_proxy_port();
  // Adds up the pauses only, not the time the probes take. With a step of 100 ms and a limit of
  // 500 ms, a port that stays open is probed six times with five pauses between.
  auto waited = std::chrono::milliseconds{0};
  bool released = false;
  for (;;) {
    released = !co_await probe_loopback(port, s.port_probe_timeout);
    if (released) break;
    // Tested after a probe and before the next pause, so the last pause is always followed by one
    // more look. A port still open at the limit is logged, and the stop reports success.
    if (waited >= s.stop_port_wait_limit) {
      util::log::warn(kCoreTarget, "[stop] action={} returning with :{} STILL LISTENING after {}ms — pm_child_pid={} may have survived SIGTERM",
                      action, port, waited.count(), entry.child_pid_text());
      break;
    }
    co_await util::sleep_for(s.stop_port_wait_step);
    waited += s.stop_port_wait_step;
  }
  if (released) {
    // Zero means the first probe already found the port free.
    if (waited.count() == 0) {
      util::log::info(kCoreTarget, "[stop] action={} returned, :{} released", action, port);
    } else {
      util::log::info(kCoreTarget, "[stop] action={} returned, :{} released after {}ms", action, port, waited.count());
    }
  }
  (void)engine.events().emit(kStatusChangedEvent, nullptr);
  co_return util::Status{};
}

}  // namespace tavrix::core::engine
