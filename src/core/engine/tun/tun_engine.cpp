/*
 * Runs the engine in TUN mode, where the engine belongs to a service and not to a child process of
 * the application. A start patches the source configuration for the observed egress policy, writes
 * it as a runtime file, caches the entry and starts the service with it; a reload begins from that
 * cached entry. Since there is no child to wait on, a watchdog coroutine polls the service state
 * and reports an end. The engine generation ties these together: each start raises it, and a
 * watchdog that finds another generation than its own ends.
 */
#include "core/engine/tun/tun_engine.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "core/egress/config_patch.hpp"
#include "core/engine/monitor.hpp"
#include "core/engine/start_stop.hpp"
#include "core/engine/tun/tun_road.hpp"
#include "core/engine/written.hpp"
#include "util/log.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::engine::tun {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a blocking call of the TUN service on the blocking pool (inline when there is none).
template <class F>
util::Task<std::invoke_result_t<F&>> on_blocking(EngineCarrier& carrier, F f) {
  // The callable must return a value, because the result is moved out of *r below; callers with
  // nothing to report return true. It is taken by value so that it lives in this coroutine's frame
  // while the call runs.
  if (!carrier.blocking) co_return f();
  auto r = co_await run_blocking_on(carrier.blocking, std::move(f));
  co_return std::move(*r);
}

}  // namespace

// g++ 12 reports a mismatched operator delete for large coroutine frames that use Asio's frame
// allocator (both operator new and delete are Asio's own); the report is wrong.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
util::Task<util::Status> start_tun(EngineRuntime& engine, EngineCarrier& carrier, const std::string& path,
                                   std::uint64_t start_epoch) {
  // The parameters are references and path is still read after several suspensions, so the caller
  // must keep all of them alive until the task ends.
  if (!carrier.tun) co_return util::error("TUN mode is not available in this build");
  auto& road = *carrier.tun;
  if (carrier.engine_program.empty()) {
    co_return util::error("Failed to get sidecar path: Failed to get the executable directory");
  }
  const auto sidecar = carrier.engine_program;
  // Raised before any work, so a watchdog of an earlier start ends at its next check. The new
  // number goes into the cache entry and to the new watchdog.
  engine.bump_engine_generation();

  auto source = co_await egress::read_config_file(road.files(), util::u8path(path));
  if (!source) co_return util::error(source.error());
  // Taken after the source was read, so the logged time covers observing, patching and writing,
  // but not that read.
  const auto preparation = Clock::now();

  egress::EgressPolicy policy = egress::EgressPolicy::system_default();
  // Without a probing interface, or when the observation gives nothing, the system default policy
  // stays in force.
  if (auto* probing = road.probing()) {
    if (auto observed = co_await egress::observe_egress(*probing, source.value(), policy)) policy = *observed;
  }
  auto patched = egress::patch_config_for_egress(source.value(), policy);
  if (!patched) co_return util::error(patched.error());
  auto runtime_file = co_await egress::write_runtime_config(road.files(), util::u8path(path), sidecar, patched.value());
  if (!runtime_file) co_return util::error(runtime_file.error());

  // Keeps the source path beside the runtime path: a reload reads the source again and does not
  // build on the patched text.
  egress::ActiveTunConfig entry{runtime_file.value(), path, policy, patched.value(), engine.engine_generation()};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - preparation).count();
  util::log::info(egress::kEgressLogTarget, "[egress] initial policy: {}; preparation={}ms", egress::policy_text(policy),
                  ms);
  if (auto previous = road.config_cache_replace(std::move(entry))) {
    // When the new file has the same path as the old one, removing it would delete the
    // configuration the service is about to read.
    if (previous->runtime_path != runtime_file.value()) {
      // Named, not a temporary of the co_await expression (g++ 12 destroys such temporaries twice).
      auto remove_old = [old = previous->runtime_path] {
        // An old file that cannot be removed is ignored; it does not fail the start.
        std::error_code ec;
        fs::remove(old, ec);
        return true;
      };
      (void)co_await on_blocking(carrier, std::move(remove_old));
    }
  }

  const auto runtime_text = util::path_text(runtime_file.value());
  const auto sidecar_text = util::path_text(sidecar);
  auto start_service = [&road, sidecar_text, runtime_text] {
    return road.service().start_tun_service(sidecar_text, runtime_text);
  };
  auto started = co_await on_blocking(carrier, std::move(start_service));
  // Returns before the process manager is changed, so after a failed start no TUN mode is recorded
  // and no watchdog runs.
  if (!started) co_return started;

  // Declared outside the locked block so that a previous child, if this was its last reference, is
  // destroyed after the process manager's lock is released.
  std::shared_ptr<EngineChild> replaced;
  {
    auto pm = engine.lock_process_manager();
    replaced = std::move(pm->child);
    pm->mode = std::make_shared<const ProxyMode>(ProxyMode::TunProxy);
    pm->config_path = std::make_shared<const std::string>(path);
    pm->is_stopping = false;
  }
  // Must follow the block above: the watchdog ends at once if the recorded mode is not TunProxy.
  spawn_service_watchdog(engine, carrier, start_epoch);
  if (auto* monitor = road.monitor()) egress::spawn_egress_monitor(road.runtime(), *monitor, sidecar);

  // The service is already running here, so a proxy setting that cannot be cleared is reported but
  // does not turn the start into a failure.
  util::Status unset = carrier.unset_proxy ? carrier.unset_proxy() : util::Status{};
  if (!unset) {
    util::log::warn(kEngineWindowsTarget, "Failed to unset proxy: {}", unset.error());
    send_backend_log(engine.events(), 2, fmt::format("Failed to unset proxy: {}", unset.error()));
  }
  co_return util::Status{};
}
#pragma GCC diagnostic pop

util::Task<util::Status> stop_tun(EngineRuntime& engine, EngineCarrier& carrier) {
  (void)engine;
  // Without a TUN road there is nothing to stop, so this counts as success, whereas a start in the
  // same case is an error.
  if (!carrier.tun) co_return util::Status{};
  auto& road = *carrier.tun;
  auto stop_service = [&road] { return road.service().stop_tun_service(); };
  auto stopped = co_await on_blocking(carrier, std::move(stop_service));
  if (!stopped) {
    util::log::error(kEngineWindowsTarget, "Failed to stop TUN process: {}", stopped.error());
    co_return util::error(stopped.error());
  }
  co_return util::Status{};
}

util::Task<void> restore_dns_after_tun_exit(EngineRuntime& engine, EngineCarrier& carrier, bool user_stop) {
  // Raised before the test of user_stop, so watchers of the old generation end after either kind
  // of exit.
  engine.bump_engine_generation();
  if (user_stop) {
    util::log::info(kEngineWindowsTarget, "[dns] user-initiated stop; service already reset DNS, skipping UAC fallback");
    co_return;
  }
  util::log::warn(kEngineWindowsTarget, "[dns] TUN process terminated unexpectedly — requesting DNS restore");
  if (!carrier.tun) co_return;
  auto& road = *carrier.tun;
  auto restore = [&road] {
    road.service().restore_dns_after_crash();
    return true;
  };
  (void)co_await on_blocking(carrier, std::move(restore));
}

util::Task<void> tun_service_watchdog(EngineRuntime& engine, EngineCarrier& carrier, std::uint64_t start_epoch,
                                      std::uint64_t generation, bool seen_running) {
  if (!carrier.tun) co_return;
  auto& road = *carrier.tun;
  const auto& s = road.settings();
  // Until Running has been seen once, Stopped does not count as an end, since a service that is
  // still coming up may report it. A caller that knows the service has run passes seen_running as
  // true.
  bool was_running = seen_running;
  for (;;) {
    if (engine.engine_generation() != generation) co_return;
    // During an activation the state is not queried at all, so a service that is down for a moment
    // is not reported as ended.
    if (engine.egress().egress_activation_in_progress().load()) {
      co_await util::sleep_for(s.watchdog_activation_pause);
      continue;
    }
    bool stop_owed = false;
    {
      // This lock has its own block so that it is released before the engine lock is awaited
      // below; it must not be held across a suspension.
      auto pm = engine.lock_process_manager();
      if (!pm->mode || *pm->mode != ProxyMode::TunProxy) co_return;
      stop_owed = pm->is_stopping;
    }
    {
      auto lock = co_await engine.engine_lock().lock();
      // Checked again because another start may have gone through while this coroutine waited for
      // the engine lock.
      if (engine.engine_generation() != generation) co_return;
      auto query = [&road] { return road.service().query_service_state(); };
      const auto state = co_await on_blocking(carrier, std::move(query));
      // The pending states and Other change nothing: neither do they count as having run nor as an
      // end, and the next round asks again.
      if (state == egress::ServiceState::Running) {
        was_running = true;
      } else if (was_running &&
                 (state == egress::ServiceState::Stopped || state == egress::ServiceState::NotInstalled)) {
        util::log::info(kWatchdogTarget,
                        "[win-svc-watchdog] service transitioned to stopped — firing handle_process_termination");
        // A stop the service did not finish in time has now happened: a clean end. Otherwise the
        // service, and the engine it ran, ended on their own; the exit code is unknown here, so it
        // counts as a failure, as a crashed engine of the other modes does.
        const std::optional<int> code = stop_owed ? std::optional<int>(0) : std::nullopt;
        // Carries the epoch and generation fixed when this watchdog was spawned, not values read
        // now. The engine lock is still held during the call, so the handler must not try to take
        // it again.
        TerminationContext ended{ProxyMode::TunProxy, std::nullopt, code, std::nullopt, start_epoch, generation};
        co_await handle_process_termination(engine, carrier, ended);
        co_return;
      }
    }
    // Outside the block above, so the engine lock is free during the pause and starts and stops
    // need not wait for it.
    co_await util::sleep_for(s.watchdog_interval);
  }
}

void spawn_service_watchdog(EngineRuntime& engine, EngineCarrier& carrier, std::uint64_t start_epoch,
                            bool seen_running) {
  // Read here and not inside the coroutine, which may first run later: if another start raised the
  // generation in between, the watchdog would adopt the wrong one.
  const auto generation = engine.engine_generation();
  util::asio::co_spawn(engine.executor(), tun_service_watchdog(engine, carrier, start_epoch, generation, seen_running),
                       [](std::exception_ptr e) {
                         // A null pointer means a normal end. An exception is logged and goes no
                         // further than this handler.
                         if (!e) return;
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           util::log::error(kWatchdogTarget, "[win-svc-watchdog] ended: {}", ex.what());
                         } catch (...) {
                           util::log::error(kWatchdogTarget, "[win-svc-watchdog] ended");
                         }
                       });
}

util::Task<util::Status> reload_tun(EngineRuntime& engine, EngineCarrier& carrier) {
  (void)engine;
  if (!carrier.tun) co_return util::error("no active TUN configuration");
  auto& road = *carrier.tun;
  auto entry = road.config_cache_get();
  if (!entry) co_return util::error("no active TUN configuration");
  auto source = co_await egress::read_config_file(road.files(), util::u8path(entry->source_path));
  if (!source) co_return util::error(source.error());
  // Copied before the entry is moved into the activation below. It stays the policy to activate
  // when no new observation is made.
  egress::EgressPolicy policy = entry->policy;
  if (auto* probing = road.probing()) {
    if (auto observed = co_await egress::observe_egress(*probing, source.value(), entry->policy)) policy = *observed;
  }
  auto activated = co_await egress::activate_egress_policy(road.activation(), std::move(*entry), policy,
                                                           carrier.engine_program);
  co_return activated;
}

// "available" means installed but not running. NotInstalled leaves the switch and becomes the
// error; there is no default label, so a compiler can warn when a new state is not handled.
util::Result<std::string> probe_answer(egress::ServiceState state) {
  switch (state) {
    case egress::ServiceState::Stopped: return std::string("available");
    case egress::ServiceState::StartPending: return std::string("start-pending");
    case egress::ServiceState::Running: return std::string("running");
    case egress::ServiceState::StopPending: return std::string("stop-pending");
    case egress::ServiceState::Other: return std::string("other");
    case egress::ServiceState::NotInstalled: break;
  }
  return util::error("not installed");
}

}  // namespace tavrix::core::engine::tun
