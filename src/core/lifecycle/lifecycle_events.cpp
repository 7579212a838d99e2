/*
 * Turns each lifecycle event into work done at once on the calling thread, such as clearing the
 * proxy, or into a delayed task on the run time. The two start times belong to the handler, while
 * the actions, timings and restart generation sit in a shared block that the tasks keep alive. A
 * restart carries the generation it was scheduled under and compares it after its delay, so
 * raising the counter is how a waiting restart gets cancelled. Nothing cancels a delayed egress
 * recheck.
 */
#include "core/lifecycle/lifecycle_events.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/engine/runtime.hpp"
#include "util/log.hpp"

namespace tavrix::core::lifecycle {
namespace {

using Kind = platform::LifecycleEvent::Kind;

// The cast cuts off the fraction, so 29.9 s counts as 29 and stays below a threshold of 30, while
// 3000 ms gives 3.
template <class Rep, class Period>
std::int64_t whole_seconds(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Runs a task of the handling on the run time; what escapes it is logged.
void spawn_task(util::asio::any_io_executor executor, util::Task<void> task) {
  // Nobody awaits these tasks, so this completion handler is where their exceptions surface. The
  // pointer is null after a normal end; otherwise it is rethrown to get at the message.
  util::asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      util::log::error(kSetupTarget, "[lifecycle] background task failed: {}", ex.what());
    } catch (...) {
      util::log::error(kSetupTarget, "[lifecycle] background task failed");
    }
  });
}

}  // namespace

std::string seconds_text(std::chrono::nanoseconds elapsed) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = (elapsed - secs).count();
  // Whole seconds and the rest are converted apart and then added: 29.9 s becomes 29 + 0.9. The
  // format rounds where whole_seconds() cuts off, so 29.96 s prints as "30.0" but counts as 29.
  const float value = static_cast<float>(secs.count()) + static_cast<float>(nanos) / 1'000'000'000.0F;
  return fmt::format("{:.1f}", value);
}

LifecycleHandler::LifecycleHandler(util::asio::any_io_executor tasks, LifecycleActions actions,
                                   LifecycleTimings timings, LifecycleClock clock, LifecycleSleep sleep)
    : shared_(std::make_shared<Shared>()), clock_(std::move(clock)) {
  shared_->tasks = std::move(tasks);
  shared_->actions = std::move(actions);
  shared_->timings = timings;
  shared_->sleep = sleep ? std::move(sleep) : LifecycleSleep([](std::chrono::milliseconds d) {
    return util::sleep_for(d);
  });
  // From here on clock_ can be called without a check, which elapsed_since() and handle() rely on.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::chrono::nanoseconds LifecycleHandler::elapsed_since(std::chrono::system_clock::time_point since) const {
  const auto now = clock_();
  if (now < since) return std::chrono::nanoseconds{0};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
}

void LifecycleHandler::handle(platform::LifecycleEvent event) {
  switch (event.kind) {
    case Kind::WillSleep:
      util::log::info(kSetupTarget, "[wake] WillSleep");
      sleep_started_at_ = clock_();
      break;
    case Kind::DidWake:
      on_did_wake();
      break;
    case Kind::NetworkDown:
      util::log::info(kSetupTarget, "[network] NetworkDown — cancelling any pending engine restart");
      // A restart still in its delay holds the old number and will give up when it wakes. A
      // repeated NetworkDown also moves the start of the outage forward, so the length is measured
      // from the latest one.
      shared_->generation.fetch_add(1);
      outage_started_at_ = clock_();
      break;
    case Kind::NetworkUp:
      on_network_up();
      break;
    case Kind::ShuttingDown:
      on_shutting_down(std::move(event.reply));
      break;
    case Kind::WillPowerOff:
      on_will_power_off();
      break;
  }
}

void LifecycleHandler::on_did_wake() {
  // A wake without a recorded WillSleep counts as no sleep at all, which is below the default
  // threshold.
  const auto slept = sleep_started_at_ ? elapsed_since(*sleep_started_at_) : std::chrono::nanoseconds{0};
  util::log::info(kSetupTarget, "[wake] DidWake — slept {}s", seconds_text(slept));
  if (shared_->actions.egress_recheck) shared_->actions.egress_recheck();
  if (whole_seconds(slept) >= shared_->timings.sleep_threshold.count()) {
    // The counter must move before schedule_restart() reads it: older waiting restarts then hold a
    // stale number and the new one holds the current one. Raised afterwards, it would cancel the
    // new restart too.
    shared_->generation.fetch_add(1);
    util::log::info(kSetupTarget, "[wake] sleep {}s — scheduling engine restart in {}s", seconds_text(slept),
                    whole_seconds(shared_->timings.restart_delay));
    schedule_restart("wake");
  } else {
    util::log::info(kSetupTarget, "[wake] sleep {}s < threshold, skipping restart", seconds_text(slept));
  }
  // Forgotten after use, so that a later DidWake without its own WillSleep is not measured from
  // this old start.
  sleep_started_at_.reset();
}

void LifecycleHandler::on_network_up() {
  util::log::info(kSetupTarget, "[network] NetworkUp");
  if (shared_->actions.egress_recheck) shared_->actions.egress_recheck();
  // This second recheck follows after a delay and is started whether or not an outage was
  // recorded.
  spawn_task(shared_->tasks, request_egress_recheck(shared_));
  if (outage_started_at_) {
    const auto outage = elapsed_since(*outage_started_at_);
    if (whole_seconds(outage) >= shared_->timings.outage_threshold.count()) {
      util::log::info(kSetupTarget, "[network] outage {}s — scheduling engine restart in {}s", seconds_text(outage),
                      whole_seconds(shared_->timings.restart_delay));
      // As after a wake, this retires restarts already waiting, including one scheduled by a wake,
      // before the new one takes its number.
      shared_->generation.fetch_add(1);
      schedule_restart("network");
    } else {
      util::log::info(kSetupTarget, "[network] outage {}s < threshold, skipping restart", seconds_text(outage));
    }
  }
  outage_started_at_.reset();
}

void LifecycleHandler::schedule_restart(std::string_view tag) {
  // Read here and not inside the task: an event handled before the task first runs would otherwise
  // go unnoticed.
  const auto scheduled = shared_->generation.load();
  spawn_task(shared_->tasks, restart_engine_after_wake(shared_, std::string(tag), scheduled));
}

void LifecycleHandler::on_shutting_down(platform::ShutdownReply reply) {
  util::log::info(kSetupTarget, "[lifecycle] received ShuttingDown event");
  if (shared_->actions.cleanup_system_proxy) shared_->actions.cleanup_system_proxy();
  // The reply is sent once the clean-up has returned; sent earlier, the session could end with the
  // proxy still set.
  reply.send();
  util::log::info(kSetupTarget, "[lifecycle] shutdown allowed");
}

void LifecycleHandler::on_will_power_off() {
  util::log::info(kSetupTarget, "[lifecycle] received WillPowerOff event");
  if (shared_->actions.cleanup_system_proxy) shared_->actions.cleanup_system_proxy();
  util::log::info(kSetupTarget, "System proxy unset on power off");
}

// The parameters are taken by value so that the coroutine owns them across its waits. The
// generation is checked once, after the delay; a later change does not interrupt a stop and start
// already under way.
util::Task<void> LifecycleHandler::restart_engine_after_wake(std::shared_ptr<Shared> shared, std::string tag,
                                                             std::uint64_t scheduled) {
  co_await shared->sleep(shared->timings.restart_delay);
  if (shared->generation.load() != scheduled) {
    util::log::info(kSetupTarget, "[{}] epoch changed, aborting engine restart", tag);
    co_return;
  }
  // Read after the delay, to get the mode and path as they are now, and before the stop, which can
  // empty the record. A missing callback counts as nothing recorded, and the restart ends without
  // a log line.
  auto recorded = shared->actions.mode_and_path ? shared->actions.mode_and_path() : std::nullopt;
  if (!recorded) co_return;
  auto [mode, path] = std::move(*recorded);
  util::log::info(kSetupTarget, "[{}] restarting engine (mode: {})", tag, engine::proxy_mode_name(mode));
  // A failed stop ends the restart here, so no start is tried on top of an engine that may still
  // run.
  if (auto stopped = co_await shared->actions.stop_engine(); !stopped) {
    util::log::error(kSetupTarget, "[{}] stop engine failed: {}", tag, stopped.error());
    co_return;
  }
  if (auto started = co_await shared->actions.start_engine(std::move(path), mode); !started) {
    util::log::error(kSetupTarget, "[{}] restart engine failed: {}", tag, started.error());
    co_return;
  }
  util::log::info(kSetupTarget, "[{}] engine restarted", tag);
}

util::Task<void> LifecycleHandler::request_egress_recheck(std::shared_ptr<Shared> shared) {
  co_await shared->sleep(shared->timings.egress_recheck_delay);
  if (shared->actions.egress_recheck) shared->actions.egress_recheck();
}

void run_lifecycle_event_loop(platform::LifecycleEventReceiver& events, LifecycleHandler& handler) {
  while (auto event = events.receive()) handler.handle(std::move(*event));
}

}  // namespace tavrix::core::lifecycle
