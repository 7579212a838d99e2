/*
 * Runs a detached coroutine that turns each wake-up into one pass: find the default egress, probe
 * it if needed, and hand a confirmed change to activation. The pending sighting and the last
 * fingerprint live in the coroutine and carry over from pass to pass. Probing runs without the
 * engine lock, so what a pass read at its start is checked again once the lock is held.
 */
#include "core/egress/monitor.hpp"

#include "core/egress/config_patch.hpp"
#include "core/egress/wakeup.hpp"
#include "util/log.hpp"

namespace tavrix::core::egress {

namespace {

// Writes the stop line however the monitor ends, a dropped task included.
struct MonitorGuard {
  std::uint64_t generation;
  ~MonitorGuard() { util::log::info(kEgressLogTarget, "[egress] monitor stopped generation={}", generation); }
};

}  // namespace

void spawn_egress_monitor(util::Runtime& runtime, MonitorContext& ctx, std::filesystem::path engine) {
  // Read here and not in the task: if the engine moves to another generation before the task first
  // runs, the numbers differ and the first pass ends it.
  const std::uint64_t generation = ctx.activation.engine.engine_generation();
  runtime.spawn([&ctx, engine = std::move(engine), generation]() {
    return egress_monitor(ctx, engine, generation);
  });
}

util::Task<void> egress_monitor(MonitorContext& ctx, std::filesystem::path engine, std::uint64_t generation) {
  EngineSeams& seams = ctx.activation.engine;
  EgressSignals& signals = ctx.activation.signals;
  // Declared first and so destroyed last: the stop line comes after the wake-up source and the
  // watch are gone.
  MonitorGuard guard{generation};
  util::log::info(kEgressLogTarget, "[egress] monitor started generation={}", generation);

  std::unique_ptr<platform::RouteWatch> watch;
  if (auto w = ctx.watch([&signals] { signals.wake_egress_reprobe(); })) {
    watch = std::move(*w);
  } else {
    util::log::warn(kEgressLogTarget, "[egress] notifications unavailable: {}", w.error());
  }
  std::optional<PendingEgressChange> pending;
  std::string last_fingerprint;
  // Destroyed before the watch (declared after it): the interval first, then the registrations.
  EgressWakeup wakeup(co_await util::asio::this_coro::executor, signals, ctx.interval);

  for (;;) {
    bool forced = co_await wakeup.wait();
    if (seams.engine_generation() != generation) break;
    auto active = seams.config_cache_get();
    if (!active) break;
    const auto names = collect_tun_interface_names(active->config);
    auto egress = platform::select_default_egress(ctx.probing.tables, names);
    if (!egress) {
      pending.reset();
      continue;
    }
    // Taken only once an egress is found, so a request made while there is none stays set for a
    // later pass.
    if (signals.egress_force_recheck().exchange(false)) forced = true;
    if (!forced && egress->fingerprint == last_fingerprint) continue;
    // Stored before the probe, so on the same fingerprint an undecided probe or a first sighting
    // is followed up only by a forced pass.
    last_fingerprint = egress->fingerprint;

    auto observation = co_await ctx.probing.probe(*egress, active->policy);
    util::log::debug(kEgressLogTarget, "[egress] observation: {}", observation_text(observation));
    auto change = track_egress_change(pending, *egress, observation, active->policy);
    if (!change) continue;

    // Held to the end of the pass, activation included. The engine may have stopped, restarted or
    // reloaded during the probe or the wait for this lock, hence the checks that follow.
    auto lock = co_await seams.engine_lock().lock();
    if (!seams.engine_in_tun_mode_and_not_stopping() || seams.engine_generation() != generation) break;
    auto fresh = seams.config_cache_get();
    if (!fresh) break;
    // The engine's own adapters as the configuration now in effect names them.
    auto again = platform::select_default_egress(ctx.probing.tables, collect_tun_interface_names(fresh->config));
    if (!again || again->fingerprint != egress->fingerprint) {
      pending.reset();
      continue;
    }
    auto activated = co_await activate_egress_policy(ctx.activation, std::move(*fresh), *change, engine);
    if (!activated) {
      util::log::warn(kEgressLogTarget, "[egress] {}", activated.error());
      break;
    }
  }
}

}  // namespace tavrix::core::egress
