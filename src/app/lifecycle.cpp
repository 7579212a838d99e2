/*
 * Joins the proxy clean-up, the engine's start and stop and the platform's monitor for one run of
 * the application. Construction wires them together in Parts; on_ready starts the monitor and
 * moves its event stream to a thread that feeds the handler. The handler acts through lambdas that
 * refer to the engine's runtime and carrier, so engine control must outlive this object.
 */
#include "app/lifecycle.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/app/app.hpp"
#include "core/engine/engine_commands.hpp"
#include "core/engine/start_stop.hpp"
#include "core/lifecycle/lifecycle_events.hpp"
#include "core/lifecycle/proxy_cleanup.hpp"
#include "platform/lifecycle_monitor.hpp"
#include "platform/system_proxy.hpp"
#include "util/log.hpp"

namespace tavrix::app {
namespace {

constexpr std::string_view kEventsTarget = "velmo_sing_box_lib::app::events";

core::lifecycle::LifecycleActions engine_actions(core::engine::EngineControl& engine,
                                                 core::lifecycle::ProxyCleanup& cleanup) {
  auto& runtime = engine.runtime();
  auto& carrier = engine.carrier();
  core::lifecycle::LifecycleActions a;
  a.cleanup_system_proxy = [&cleanup] { cleanup.cleanup_on_shutdown(); };
  a.mode_and_path = [&runtime] { return runtime.process_manager_mode_and_path(); };
  // Answers success whatever engine_stop returned. The lambda is itself a coroutine and reads its
  // captures through the closure, so the stored action must stay alive while its task can still
  // read them.
  a.stop_engine = [&runtime, &carrier]() -> util::Task<util::Status> {
    (void)co_await core::engine::engine_stop(runtime, carrier);
    co_return util::Status{};
  };
  a.start_engine = [&runtime, &carrier](std::string path, core::ProxyMode mode) {
    return core::engine::engine_start(runtime, carrier, std::move(path), mode);
  };
  a.egress_recheck = [&runtime] {
    // Set before the wake, so that the probe woken by the next line already finds the request.
    runtime.egress().egress_force_recheck().store(true);
    runtime.egress().wake_egress_reprobe();
  };
  return a;
}

}  // namespace

// Declaration order matters: cleanup takes the proxy and the mark, handler takes actions that
// point at cleanup, and destruction runs in reverse. The functions in options are moved out, so
// they are spent afterwards.
struct AppLifecycle::Parts {
  Parts(core::App& app, core::engine::EngineControl& engine, AppLifecycleOptions& options)
      : start_monitor(std::move(options.start_monitor)),
        system_proxy(platform::make_system_proxy(app.paths().data_dir)),
        mark(app.paths().data_dir / core::lifecycle::kProxyMarkFileName),
        cleanup(*system_proxy, mark, [&runtime = engine.runtime()] { return runtime.process_manager_snapshot().mode; }),
        handler(app.runtime().executor(), engine_actions(engine, cleanup), options.timings, std::move(options.clock),
                std::move(options.sleep)) {}

  std::function<util::Result<platform::StartedLifecycleMonitor>(platform::LifecycleMonitorOptions)> start_monitor;
  std::unique_ptr<platform::SystemProxy> system_proxy;
  core::lifecycle::SystemProxyMark mark;
  core::lifecycle::ProxyCleanup cleanup;
  core::lifecycle::LifecycleHandler handler;
  // Null until on_ready has started it, which is also how a second on_ready call knows to do
  // nothing.
  std::unique_ptr<platform::LifecycleMonitor> monitor;
  std::thread thread;  // "lifecycle-events"
};

AppLifecycle::AppLifecycle(core::App& app, core::engine::EngineControl& engine, AppLifecycleOptions options)
    : parts_(std::make_unique<Parts>(app, engine, options)) {
  parts_->cleanup.track(engine.carrier());
}

AppLifecycle::~AppLifecycle() {
  // The monitor's end closes the channel, which ends the thread.
  if (parts_->monitor) parts_->monitor->stop();
  // Not joinable when on_ready never ran. Destroying a joinable std::thread would terminate the
  // process.
  if (parts_->thread.joinable()) parts_->thread.join();
}

void AppLifecycle::on_ready() {
  auto& p = *parts_;
  if (p.monitor) return;
  platform::LifecycleMonitorOptions options;
  options.diagnostics = [](std::string_view text) {
    util::log::info(core::lifecycle::kSetupTarget, "[lifecycle] {}", text);
  };
  auto started = p.start_monitor ? p.start_monitor(std::move(options))
                                 : platform::start_lifecycle_monitor(std::move(options));
  if (!started) {
    util::log::stderr_line(fmt::format("tavrix_lifecycle: failed to spawn the monitor thread: {}", started.error()));
    std::abort();
  }
  p.monitor = std::move(started->monitor);
  try {
    // The thread owns the event stream but borrows the handler, so Parts must not be destroyed
    // before the join.
    p.thread = std::thread([&handler = p.handler, events = std::move(started->events)]() mutable {
      core::lifecycle::run_lifecycle_event_loop(events, handler);
    });
  } catch (const std::system_error& e) {
    util::log::stderr_line(fmt::format("failed to spawn lifecycle thread: {}", e.what()));
    std::abort();
  }
}

void AppLifecycle::on_exit() {
  util::log::info(kEventsTarget, "[exit] Exit fired, performing final proxy cleanup");
  // The event handler holds the same clean-up as one of its actions, so it may be called more than
  // once in a run.
  parts_->cleanup.cleanup_on_shutdown();
}

}  // namespace tavrix::app
