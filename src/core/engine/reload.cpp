/*
 * Makes a running engine take up its configuration again, and answers two questions about it:
 * which configuration is in effect and which version the program reports. A reload holds the
 * engine lock throughout, picks its road from the recorded proxy mode, and in SystemProxy mode
 * waits and then applies the system proxy once more. Failures come back as error results with a
 * text. The configuration reader and the version query do not take the engine lock.
 */
#include "core/engine/reload.hpp"
#include "util/utf8.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/engine/monitor.hpp"
#include "core/engine/port_probe.hpp"
#include "core/engine/tun/tun_engine.hpp"
#include "core/engine/tun/tun_road.hpp"
#include "core/engine/written.hpp"
#include "util/log.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine {
namespace {

// The restart step of the child-process modes: the recorded child reads its configuration again.
util::Status reload_child(EngineRuntime& engine) {
  // Copied under the process manager lock and used after it is released; the shared pointer keeps
  // the child object alive even if the record is cleared in between.
  std::shared_ptr<EngineChild> child;
  {
    auto pm = engine.lock_process_manager();
    child = pm->child;
  }
  // The cast gives null both for an empty record and for a child of another type, so one test
  // covers the two.
  auto handle = std::dynamic_pointer_cast<ChildHandle>(child);
  if (!handle) return util::error("no engine process is recorded");
  return handle->process().request_reload();
}

util::Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // This overload reports through ec instead of throwing, and a failed check also yields false,
    // so it ends in the same "No such file" text.
    if (!std::filesystem::exists(path, ec)) return util::error("No such file or directory (os error 2)");
    return util::error(fmt::format("{} could not be read", util::path_text(path)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return util::error(fmt::format("{} could not be read", util::path_text(path)));
  // Lossy conversion alters only text that is not valid UTF-8, so a difference means bad bytes.
  // The file is then refused whole rather than returned with replaced characters.
  if (util::utf8_lossy(text) != text) return util::error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

// Reads the previous time and stores the new one under a single mutex hold, so two callers cannot
// both measure from the same earlier reload. The first call has nothing to measure from and
// returns an empty value.
std::optional<std::chrono::milliseconds> elapsed_since_last_reload(EngineCarrier& carrier) {
  auto& last = *carrier.last_reload;
  std::lock_guard lock(last.mu);
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> elapsed;
  if (last.at) elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last.at);
  last.at = now;
  return elapsed;
}

util::Task<util::Result<std::string>> reload_config(EngineRuntime& engine, EngineCarrier& carrier) {
  // Held until the coroutine returns, the rebind wait included, so whoever else wants the engine
  // lock waits for the whole reload.
  auto lock = co_await engine.engine_lock().lock();
  const auto action = engine.next_action();
  // Stamped after the lock is taken and before any check, so a reload rejected further down still
  // counts as the last one. If a second request waits 800ms for the first to finish, it measures
  // at least those 800ms and gets the warning below; exactly 2000ms does not.
  const auto since = elapsed_since_last_reload(carrier);
  const auto snap = engine.process_manager_snapshot();
  const auto port = engine.read_proxy_port();
  const auto& s = engine.settings();
  const bool listening = co_await probe_loopback(port, s.port_probe_timeout);
  util::log::info(kCoreTarget,
                  "[reload] action={} entry since_last={} pm_child_pid={} pm_child_alive={} pm_mode={} :{}_listener={}",
                  action, since ? fmt::format("{}ms", since->count()) : std::string("first"), snap.child_pid_text(),
                  snap.child_alive_text(), snap.mode_text(), port, bool_text(listening));
  if (since && since->count() < 2000) {
    util::log::warn(kCoreTarget, "[reload] action={} back-to-back: only {}ms since last reload — frontend is not serializing",
                    action, since->count());
  }
  // A silent port is only logged; the reload carries on and leaves the verdict to the restart
  // step.
  if (!listening) {
    util::log::warn(kCoreTarget, "[reload] action={} :{} NOT listening on entry — sing-box may already be down; SIGHUP will no-op",
                    action, port);
  }
  std::optional<ProxyMode> mode;
  {
    auto pm = engine.lock_process_manager();
    if (pm->mode) mode = *pm->mode;
  }
  if (!mode) {
    util::log::warn(kCoreTarget, "[reload] action={} rejected: no running process", action);
    co_return util::error("No running process found");
  }
  const bool system_proxy = *mode == ProxyMode::SystemProxy;
  util::log::info(kCoreTarget, "[reload] action={} dispatching PlatformEngine::restart", action);

  if (carrier.engine_program.empty()) {
    co_return util::error("Failed to get sidecar path: the application's folder is unknown");
  }
  {
    auto pm = engine.lock_process_manager();
    if (pm->mode) mode = *pm->mode;
  }
  // A failure on either road returns here, before the system proxy is touched.
  if (*mode == ProxyMode::TunProxy) {
    if (auto r = co_await tun::reload_tun(engine, carrier); !r) co_return util::error(r.error());
  } else if (auto r = reload_child(engine); !r) {
    co_return util::error(r.error());
  }

  if (system_proxy) {
    util::log::info(kCoreTarget, "[reload] action={} SystemProxy — sleeping 500ms for sing-box rebind, then re-apply proxy",
                    action);
    co_await util::sleep_for(carrier.reload_rebind_wait);
    // The answer only chooses the log line. The proxy is applied again either way.
    if (co_await probe_loopback(port, s.port_probe_timeout)) {
      util::log::info(kCoreTarget, "[reload] action={} :{} listener up 500ms after SIGHUP", action, port);
    } else {
      util::log::warn(kCoreTarget, "[reload] action={} :{} NOT listening 500ms after SIGHUP — sing-box rebind FAILED or process died",
                      action, port);
    }
    // The port is read afresh instead of reusing the value from entry. A carrier without set_proxy
    // turns into an error, and by then the engine has already been told to reload, hence the
    // wording of the message returned below.
    util::Status set = carrier.set_proxy ? carrier.set_proxy(engine.read_proxy_port())
                                         : util::Status(util::error("the system proxy is not available"));
    if (!set) {
      util::log::error(kCoreTarget, "[reload] action={} re-apply system proxy failed: {}", action, set.error());
      co_return util::error(fmt::format("Config reloaded but failed to reset proxy: {}", set.error()));
    }
    util::log::info(kCoreTarget, "[reload] action={} system proxy re-applied", action);
  }
  util::log::info(kCoreTarget, "[reload] action={} done", action);
  co_return std::string(kReloadedText);
}

// A cached effective configuration from the tun side wins over the file in the configuration
// folder, so an unknown folder is an error only when there is no cached path.
util::Task<util::Result<std::string>> read_effective_config(EngineRuntime& engine, EngineCarrier& carrier) {
  std::optional<std::filesystem::path> runtime;
  if (carrier.tun) runtime = carrier.tun->read_cached_effective_config();
  const auto& dir = engine.settings().config_dir;
  if (!runtime && dir.empty()) co_return util::error("the application's configuration folder is unknown");
  const auto path = runtime ? *runtime : dir / kConfigFileName;
  // Without a blocking executor the file is read right here, on the thread that runs the
  // coroutine.
  if (!carrier.blocking) co_return read_text_file(path);
  // Named, not a temporary of the co_await expression (g++ 12 destroys such temporaries twice).
  auto read = [path] { return read_text_file(path); };
  auto text = co_await run_blocking_on(carrier.blocking, std::move(read));
  co_return std::move(*text);
}

// Runs the engine program with "version" and gathers its standard output. The queue exists before
// the spawn because the child's events are delivered through its sink.
util::Task<util::Result<std::string>> engine_version(EngineRuntime& engine, EngineCarrier& carrier) {
  if (carrier.engine_program.empty()) co_return util::error("the application's folder is unknown");
  auto queue = std::make_shared<ChildEventQueue>(engine.executor());
  auto spawned = carrier.spawn({carrier.engine_program, {"version"}}, queue->sink(queue));
  if (!spawned) co_return util::error(spawned.error());
  std::string out;
  for (;;) {
    auto event = co_await queue->next();
    // Only Closed ends the loop. Other kinds apart from Stdout are dropped, so error output never
    // reaches the result.
    if (event.kind == platform::ChildEvent::Kind::Closed) break;
    if (event.kind == platform::ChildEvent::Kind::Stdout) {
      out += event.text;
      // Each Stdout event gets a line break after it: "a" and "b" become "a\nb\n", so the returned
      // text ends with one.
      out += '\n';
    }
  }
  queue->close();
  if (util::utf8_lossy(out) != out) co_return util::error("invalid utf-8 sequence in the engine's output");
  co_return out;
}

}  // namespace tavrix::core::engine
