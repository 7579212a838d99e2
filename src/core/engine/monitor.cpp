/*
 * Follows one engine process from attachment to its end. attach_singbox_monitor opens the day's
 * log file and starts sidecar_event_loop, which takes the child's events one at a time and shares
 * its output between the log file, the application's log lines and the bind-error check. On
 * termination the loop takes the engine lock and calls handle_process_termination, which cleans
 * up, emits the exit event and lets move_state pick the next engine state. Epoch and generation
 * captured at the start are compared with the engine's current ones, so that a late exit does not
 * disturb a newer start.
 */
#include "core/engine/monitor.hpp"

#include "util/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "core/engine/tun/tun_engine.hpp"
#include "core/engine/written.hpp"
#include "util/log.hpp"

namespace tavrix::core::engine {
namespace {

using Kind = platform::ChildEvent::Kind;

std::string code_text(std::optional<int> v) { return optional_text(v); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The state move of an ended engine.
void move_state(EngineRuntime& engine, std::optional<int> code, bool generation_current,
                const TerminationContext& ctx) {
  auto state = engine.snapshot();
  switch (state.kind) {
    case EngineStateKind::Starting:
    case EngineStateKind::Running: {
      // A process of generation 3 that ends while generation 4 is starting or running must not
      // turn the newer engine idle or failed.
      if (!generation_current) {
        util::log::info(kMonitorTarget,
                        "[monitor] intent=none engine_state={} code={} no transition taken "
                        "(engine generation {} superseded by {})",
                        state.name(), code_text(code), ctx.start_generation, engine.engine_generation());
        return;
      }
      if (code && *code == 0) {
        util::log::info(kMonitorTarget, "[monitor] intent=MarkIdle reason=clean_exit engine_state={} code=0",
                        state.name());
        (void)engine.transition(EngineEvent::mark_idle());
      } else {
        // A missing code is not a clean exit: the failure reason then reads "sing-box exited
        // unexpectedly (code=-1)".
        const int plain = code.value_or(-1);
        util::log::info(kMonitorTarget, "[monitor] intent=Fail reason=unexpected_exit engine_state={} code={}",
                        state.name(), plain);
        (void)engine.transition(EngineEvent::fail(fmt::format("sing-box exited unexpectedly (code={})", plain)));
      }
      return;
    }
    // While stopping, the end was asked for, so any code leads to idle and the generation is not
    // consulted.
    case EngineStateKind::Stopping:
      util::log::info(kMonitorTarget, "[monitor] intent=MarkIdle reason=user_stop engine_state={} code={}",
                      state.name(), code_text(code));
      (void)engine.transition(EngineEvent::mark_idle());
      return;
    // Already at rest: a late exit must not replace the reason of an earlier failure.
    case EngineStateKind::Idle:
    case EngineStateKind::Failed:
      util::log::info(kMonitorTarget, "[monitor] intent=none engine_state={} code={} no transition taken",
                      state.name(), code_text(code));
      return;
  }
}

util::Task<void> sidecar_event_loop(EngineRuntime& engine, EngineCarrier& carrier, MonitoredChild child,
                                    std::shared_ptr<EngineLogFile> file,
                                    std::chrono::steady_clock::time_point attached) {
  // Whatever ends this task, the child's thread stops handing it events.
  struct CloseQueue {
    std::shared_ptr<ChildEventQueue> q;
    ~CloseQueue() { q->close(); }
  } close_queue{child.events};

  auto app_data = engine.app_data();
  auto write = [&file](std::string_view text) {
    if (file) file->write_line(text);
  };
  const auto pid = child.pid;
  bool terminated = false;
  // Termination does not end the loop: output still queued behind it is drained to the file until
  // Closed arrives.
  for (;;) {
    auto event = co_await child.events->next();
    switch (event.kind) {
      case Kind::Closed:
        co_return;
      case Kind::Stderr: {
        auto text = util::utf8_lossy(event.text);
        if (terminated) {
          write(text);
          break;
        }
        util::log::debug(kMonitorTarget, "[sing-box-event] pid={} Stderr", pid);
        write(text);
        classify_output_line(pid, event.text);
        // The text is moved away here, so this has to stay the last use of it.
        if (app_data) app_data->push_log_line(std::move(text), 0);
        break;
      }
      case Kind::Stdout: {
        // Standard output reaches only the file; the application's log lines are fed from stderr
        // and process errors.
        if (!terminated) util::log::debug(kMonitorTarget, "[sing-box-event] pid={} Stdout", pid);
        write(util::utf8_lossy(event.text));
        break;
      }
      case Kind::Error: {
        if (terminated) break;
        util::log::debug(kMonitorTarget, "[sing-box-event] pid={} Error", pid);
        util::log::error(kMonitorTarget, "[sing-box] pid={} process error: {}", pid, event.text);
        write(fmt::format("[ERROR] {}", event.text));
        if (app_data) app_data->push_log_line(event.text, 1);
        break;
      }
      case Kind::Terminated: {
        // A second Terminated would clean up and move the state twice.
        if (terminated) break;
        terminated = true;
        const double runtime =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - attached).count();
        util::log::info(kMonitorTarget, "[sing-box] pid={} terminated runtime={:.2f}s code={} signal={}", pid,
                        runtime, code_text(event.code), code_text(event.signal));
        // Read before the handling below, which may reset the flag, and with the manager's lock
        // released again before the wait for the engine lock.
        bool stopping = false;
        {
          auto pm = engine.lock_process_manager();
          stopping = pm->is_stopping;
        }
        auto code = event.code;
        // Exit code 1 during a requested stop is taken as 0, so the exit event reports 0 and a
        // state still at Running goes to idle instead of failed. Any other code, and 1 without a
        // stop, stays as it is.
        if (stopping && code && *code == 1) {
          code = 0;
          util::log::info(kMonitorTarget,
                          "[monitor] windows code remap applied orig_code=1 new_code=0 is_stopping=true pid={}",
                          pid);
        } else {
          util::log::debug(kMonitorTarget, "[monitor] windows code remap not applied pid={} is_stopping={} code={}",
                           pid, bool_text(stopping), code_text(code));
        }
        // Handled under the engine lock, so that no start, stop or reload moves the state or the
        // record between the generation check and the clean-up and move that depend on it.
        auto lock = co_await engine.engine_lock().lock();
        TerminationContext ended{child.mode, pid, code, event.signal, child.start_epoch, child.start_generation};
        co_await handle_process_termination(engine, carrier, ended);
        break;
      }
    }
  }
}

}  // namespace

nlohmann::ordered_json process_exit_payload(std::optional<int> code, std::optional<int> signal) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Both keys are present even without a value: signal 9 with no code gives
  // {"code":null,"signal":9}.
  j["code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
  j["signal"] = signal ? nlohmann::ordered_json(*signal) : nlohmann::ordered_json(nullptr);
  return j;
}


void classify_output_line(std::uint32_t pid, std::string_view line) {
  const auto lowered = lower_ascii(line);
  // The more specific texts are tested first: "listen tcp :2080: bind: address already in use" is
  // logged as BIND FAILED alone, while "listen tcp :80: bind: permission denied" falls through to
  // the listener error.
  if (contains(lowered, "address already in use") || contains(lowered, "eaddrinuse")) {
    util::log::warn(kMonitorTarget, "[sing-box] pid={} BIND FAILED: {}", pid, util::utf8_lossy(line));
  } else if (contains(lowered, "listen tcp") && contains(lowered, "bind:")) {
    util::log::warn(kMonitorTarget, "[sing-box] pid={} listener error: {}", pid, util::utf8_lossy(line));
  }
}

// Expects the caller to hold the engine lock, since it decides from values read at entry and may
// then suspend. The clean-up is conditional, but the exit event is sent and move_state is called
// even for a stale process.
util::Task<void> handle_process_termination(EngineRuntime& engine, EngineCarrier& carrier, TerminationContext ctx) {
  const auto mode_name = proxy_mode_name(ctx.mode);
  // Both decisions are taken once, here.
  const bool generation_current = engine.engine_generation() == ctx.start_generation;
  const auto entry_epoch = engine.snapshot().epoch;
  const bool epoch_current = entry_epoch == ctx.start_epoch;
  if (!epoch_current && !generation_current) {
    util::log::info(kMonitorTarget, "[monitor] guard: stale epoch captured={} current={} mode={} code={} — skipping cleanup",
                    ctx.start_epoch, entry_epoch, mode_name, code_text(ctx.code));
  } else if (!epoch_current) {
    util::log::info(kMonitorTarget,
                    "[monitor] guard: stale epoch captured={} current={} mode={} code={} — engine generation {} "
                    "still current, cleanup applies",
                    ctx.start_epoch, entry_epoch, mode_name, code_text(ctx.code), ctx.start_generation);
  }

  std::optional<std::uint32_t> recorded_pid;
  std::optional<ProxyMode> recorded_mode;
  bool stopping = false;
  {
    auto pm = engine.lock_process_manager();
    if (pm->child) recorded_pid = pm->child->pid();
    if (pm->mode) recorded_mode = *pm->mode;
    stopping = pm->is_stopping;
  }
  auto state = engine.snapshot();
  util::log::info(kMonitorTarget,
                  "[monitor] handle_process_termination entry pid={} code={} signal={} is_stopping={} "
                  "process_mode={} manager_mode={} engine_state={}",
                  optional_text(recorded_pid), code_text(ctx.code), code_text(ctx.signal), bool_text(stopping),
                  mode_name, recorded_mode ? fmt::format("Some({})", proxy_mode_name(*recorded_mode)) : "None",
                  state.name());

  // A differing or missing recorded mode means the recorded resources are not this process's, so
  // proxy, DNS and record are left alone.
  if (recorded_mode && *recorded_mode == ctx.mode) {
    util::log::info(kMonitorTarget, "Cleaning up resources after process termination");
    util::log::info(kMonitorTarget, "[monitor] should_cleanup=true is_stopping={} mode={}", bool_text(stopping),
                    mode_name);
    // Either match is enough: with epoch 5 captured and 7 current but the generation unchanged, no
    // newer engine has taken over and the resources still have to go.
    if (epoch_current || generation_current) {
      if (ctx.mode == ProxyMode::SystemProxy && carrier.unset_proxy) {
        auto r = carrier.unset_proxy();
        if (!r) util::log::error(kMonitorTarget, "Failed to unset proxy after process termination: {}", r.error());
      }
      if (ctx.mode == ProxyMode::TunProxy) co_await tun::restore_dns_after_tun_exit(engine, carrier, stopping);
      // The record is cleared only while it still holds this process (a newer start may have
      // recorded its own child meanwhile).
      std::shared_ptr<EngineChild> dropped;
      {
        auto pm = engine.lock_process_manager();
        // With pid 100 ended and pid 200 recorded, the record stays. An exit without a pid matches
        // only a record without a child.
        const bool holds_it = ctx.pid ? (pm->child && pm->child->pid() == *ctx.pid) : !pm->child;
        if (holds_it) {
          // Moved out so that the last reference, if this is it, is dropped after the manager's
          // lock is released.
          dropped = std::move(pm->child);
          pm->mode.reset();
          pm->config_path.reset();
          pm->is_stopping = false;
        }
      }
    }
  } else {
    util::log::info(kMonitorTarget, "[monitor] should_cleanup=false reason=mode_mismatch process_mode={} manager_mode={}",
                    mode_name, recorded_mode ? fmt::format("Some({})", proxy_mode_name(*recorded_mode)) : "None");
  }

  // Sent before the state move, so listeners hear of the exit ahead of the state that follows from
  // it.
  auto err = engine.events().emit(kStatusChangedEvent, process_exit_payload(ctx.code, ctx.signal));
  if (!err.empty()) util::log::error(kMonitorTarget, "Failed to emit status-changed event: {}", err);

  move_state(engine, ctx.code, generation_current, ctx);
  co_return;
}

util::Task<void> attach_singbox_monitor(EngineRuntime& engine, EngineCarrier& carrier, MonitoredChild child) {
  std::shared_ptr<EngineLogFile> file;
  if (!carrier.log_dir.empty()) {
    auto now = carrier.now();
    auto dir = carrier.log_dir;
    // Opening may tidy and compress a whole folder, so it goes to the blocking threads when there
    // are some and otherwise runs right here.
    if (carrier.blocking) {
      auto prepare = [dir, now] { return EngineLogFile::prepare(dir, now); };
      auto prepared = co_await run_blocking_on(carrier.blocking, std::move(prepare));
      file = std::move(*prepared);
    } else {
      file = EngineLogFile::prepare(dir, now);
    }
  }
  const auto attached = std::chrono::steady_clock::now();
  util::log::info(kMonitorTarget, "[sing-box] monitor attached pid={} mode={}", child.pid,
                  proxy_mode_name(child.mode));
  // Copied because child is moved into the loop next, while the completion handler still needs the
  // number.
  const auto pid = child.pid;
  auto loop = sidecar_event_loop(engine, carrier, std::move(child), std::move(file), attached);
  // The loop runs on by itself after this call, so engine and carrier, held by reference, must
  // outlive it. An exception leaving the loop has no one awaiting it and is only logged here.
  util::asio::co_spawn(engine.executor(), std::move(loop),
                       [pid](std::exception_ptr e) {
                         if (!e) return;
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           util::log::error(kMonitorTarget, "[sing-box] pid={} monitor ended: {}", pid, ex.what());
                         } catch (...) {
                           util::log::error(kMonitorTarget, "[sing-box] pid={} monitor ended", pid);
                         }
                       });
}

}  // namespace tavrix::core::engine
