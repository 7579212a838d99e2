/*
 * Waits for a freshly started engine to answer on its control port and settles the outcome. The
 * probe loop runs as a coroutine, tied to one start by the epoch captured at that time, and it
 * compares this epoch with the current state before each connect. Success moves the state on
 * directly, while a timeout goes through the engine lock first.
 */
#include "core/engine/readiness.hpp"

#include <exception>

#include "core/engine/start_stop.hpp"
#include "util/log.hpp"

namespace tavrix::core::engine {

std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // Padding to three digits keeps the place value: 2050 leaves 50, written "050" and trimmed to
  // "05", which gives 2.05s and not 2.5s.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

namespace {

// The kind alone is not enough, since a newer start is also Starting but carries another epoch.
bool superseded(EngineRuntime& engine, std::uint64_t start_epoch) {
  auto state = engine.snapshot();
  if (state.kind == EngineStateKind::Starting && state.epoch == start_epoch) return false;
  util::log::debug(kReadinessTarget, "[readiness] superseded (kind={}, epoch={}, captured={}), exiting",
                   state.name(), state.epoch, start_epoch);
  return true;
}

}  // namespace

util::Task<void> readiness_probe(EngineRuntime& engine, EngineCarrier& carrier, std::uint64_t start_epoch,
                                 LoopbackProbe probe) {
  if (!probe) probe = probe_loopback;
  const auto& s = engine.settings();
  const auto deadline = std::chrono::steady_clock::now() + s.readiness_deadline;
  for (;;) {
    if (superseded(engine, start_epoch)) co_return;
    if (co_await probe(s.control_port, s.readiness_connect_timeout)) {
      util::log::info(kReadinessTarget, "[readiness] probe succeeded, transitioning to Running");
      (void)engine.transition(EngineEvent::mark_running());
      co_return;
    }
    // Checked only after a failed try, so even a zero deadline allows one connect. The warning can
    // come late: with a 300ms deadline, 100ms connects and 10ms pauses, up to about 410ms.
    if (std::chrono::steady_clock::now() >= deadline) {
      util::log::warn(kReadinessTarget, "[readiness] startup timeout after {}",
                      duration_text(s.readiness_deadline));
      // A stop or a newer start that got the lock first has dealt with this engine already.
      auto lock = co_await engine.engine_lock().lock();
      if (superseded(engine, start_epoch)) co_return;
      util::log::info(kReadinessTarget, "[readiness] stopping the engine that never answered");
      // The lock is a local of this coroutine and stays held until the clean-up has finished.
      co_await abandon_start(engine, carrier, std::string(kStartupTimeout));
      co_return;
    }
    co_await util::sleep_for(s.readiness_retry_interval);
  }
}

void spawn_readiness_probe(EngineRuntime& engine, EngineCarrier& carrier, std::uint64_t start_epoch) {
  // The coroutine keeps references, so engine and carrier must outlive it. An exception that ends
  // it arrives in this handler and goes no further than the log.
  util::asio::co_spawn(engine.executor(), readiness_probe(engine, carrier, start_epoch),
                       [](std::exception_ptr e) {
                         if (!e) return;
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           util::log::error(kReadinessTarget, "[readiness] task ended: {}", ex.what());
                         } catch (...) {
                           util::log::error(kReadinessTarget, "[readiness] task ended");
                         }
                       });
}

}  // namespace tavrix::core::engine
