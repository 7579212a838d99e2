// The application's handling of session, power and connectivity events, run on the thread
// "lifecycle-events":
//
//  - ShuttingDown: clears the system proxy (when the engine set it), then lets the monitor answer
//    the system; WillPowerOff: the same clean-up.
//  - DidWake after a suspend of 30 whole seconds or more, and NetworkUp after an outage of 2 whole
//    seconds or more: schedules a restart; 3 s later the engine is stopped and started again with
//    the mode and configuration path it last ran with, unless a newer restart or a NetworkDown
//    has moved the restart generation on in the meantime.
//  - DidWake and NetworkUp wake the egress monitor with its force-recheck flag set; NetworkUp
//    does so once more 1 s later.
//
// Times come from the wall clock (time spent suspended counts); a clock that went back gives an
// elapsed time of 0. Every clock, delay and threshold is injectable.
//
// Threads: handle() and run_lifecycle_event_loop() run on the one lifecycle thread and never wait
// for the tasks they start; the restart and recheck run as tasks on the async run time. The
// handler must outlive those tasks (stop the run time first).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/commands/bodies.hpp"
#include "platform/lifecycle_monitor.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace tavrix::core::lifecycle {

inline constexpr std::string_view kSetupTarget = "velmo_sing_box_lib::app::setup";

struct LifecycleTimings {
  std::chrono::seconds sleep_threshold{30};   // compared in whole seconds
  std::chrono::seconds outage_threshold{2};   // compared in whole seconds
  std::chrono::milliseconds restart_delay{3000};
  std::chrono::milliseconds egress_recheck_delay{1000};
};

// What the handling does to the rest of the application.
struct LifecycleActions {
  // cleanup_system_proxy_on_shutdown: runs on the lifecycle thread to its end.
  std::function<void()> cleanup_system_proxy;
  // The recorded engine mode and configuration path, only when both are recorded.
  std::function<std::optional<std::pair<ProxyMode, std::string>>()> mode_and_path;
  // engine_stop and engine_start, each taking the engine lock in turn.
  std::function<util::Task<util::Status>()> stop_engine;
  std::function<util::Task<util::Status>(std::string path, ProxyMode mode)> start_engine;
  // Sets the egress force-recheck flag, then wakes the egress monitor.
  std::function<void()> egress_recheck;
};

using LifecycleClock = std::function<std::chrono::system_clock::time_point()>;
using LifecycleSleep = std::function<util::Task<void>(std::chrono::milliseconds)>;

class LifecycleHandler {
 public:
  // clock: the wall clock (default: system_clock); sleep: the tasks' waits (default: a timer).
  LifecycleHandler(util::asio::any_io_executor tasks, LifecycleActions actions, LifecycleTimings timings = {},
                   LifecycleClock clock = {}, LifecycleSleep sleep = {});

  // One event, on the lifecycle thread.
  void handle(platform::LifecycleEvent event);

  std::uint64_t restart_generation() const { return shared_->generation.load(); }

 private:
  struct Shared {
    util::asio::any_io_executor tasks;
    LifecycleActions actions;
    LifecycleTimings timings;
    LifecycleSleep sleep;
    std::atomic<std::uint64_t> generation{0};
  };

  void on_did_wake();
  void on_network_up();
  void on_shutting_down(platform::ShutdownReply reply);
  void on_will_power_off();
  void schedule_restart(std::string_view tag);
  // now - since, 0 when the clock reads earlier.
  std::chrono::nanoseconds elapsed_since(std::chrono::system_clock::time_point since) const;

  static util::Task<void> restart_engine_after_wake(std::shared_ptr<Shared> shared, std::string tag,
                                                    std::uint64_t scheduled);
  static util::Task<void> request_egress_recheck(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  LifecycleClock clock_;
  std::optional<std::chrono::system_clock::time_point> sleep_started_at_;
  std::optional<std::chrono::system_clock::time_point> outage_started_at_;
};

// The thread body: receives events one at a time until the channel closes.
void run_lifecycle_event_loop(platform::LifecycleEventReceiver& events, LifecycleHandler& handler);

// Seconds with one decimal, as the log lines write an elapsed time ("30.0").
std::string seconds_text(std::chrono::nanoseconds elapsed);

}  // namespace tavrix::core::lifecycle
