// What the child-process carrier of the engine needs beyond the shared engine records: where the
// engine executable and the log folder are, the blocking-task threads, the system proxy, and how
// a child is spawned. EngineControl fills it from the application; tests inject their own.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "core/engine/runtime.hpp"
#include "platform/child_process.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace tavrix::core::engine {

namespace tun {
class TunRoad;
}

inline constexpr std::string_view kEngineWindowsTarget = "velmo_sing_box_lib::engine::windows";
inline constexpr std::string_view kMonitorTarget = "velmo_sing_box_lib::core::monitor";
inline constexpr std::string_view kStatusChangedEvent = "status-changed";
inline constexpr std::string_view kEngineName = "sing-box";

using SpawnChild = std::function<util::Result<std::shared_ptr<platform::ChildProcess>>(
    const platform::ChildSpec&, platform::ChildSink)>;

struct EngineCarrier {
  // The engine executable ("sing-box" beside the application); empty when the application's
  // folder is unknown.
  std::filesystem::path engine_program;
  // The application's log folder, where the engine's daily files go; empty: no files.
  std::filesystem::path log_dir;
  // Blocking-task threads (port cleanup, log housekeeping, file reads).
  util::asio::any_io_executor blocking;
  // Points the system proxy at 127.0.0.1:<port> / clears it; answer the error text on failure.
  // The functions report to the front end themselves ("backend-log").
  std::function<util::Status(std::uint16_t port)> set_proxy;
  std::function<util::Status()> unset_proxy;
  SpawnChild spawn = platform::spawn_child;
  // How long a reload in SystemProxy mode gives the engine to bind its listener again.
  std::chrono::milliseconds reload_rebind_wait{500};
  // When reload_config was last called (LAST_RELOAD_AT).
  struct LastReload {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  std::shared_ptr<LastReload> last_reload = std::make_shared<LastReload>();
  // The wall clock of the log files' dates and ages.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // The TUN carrier (service, configuration in effect, egress contexts); absent: TUN mode fails.
  std::shared_ptr<tun::TunRoad> tun;
};

// Runs a blocking callable on the carrier's blocking-task threads; the caller resumes on its own
// executor with the result (always present; the optional only carries it through the completion,
// which needs a default-constructible value) or the exception. Not a coroutine itself, so that
// the callable is never a coroutine parameter.
template <class F>
auto run_blocking_on(util::asio::any_io_executor blocking, F f)
    -> util::Task<std::optional<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  return util::asio::co_spawn(
      blocking, [fn = std::move(f)]() mutable -> util::Task<std::optional<R>> { co_return fn(); },
      util::asio::use_awaitable);
}

// The record's handle of a spawned engine: the platform child behind EngineChild.
class ChildHandle : public EngineChild {
 public:
  explicit ChildHandle(std::shared_ptr<platform::ChildProcess> child) : child_(std::move(child)) {}
  std::uint32_t pid() const override { return child_->pid(); }
  platform::ChildProcess& process() { return *child_; }

 private:
  std::shared_ptr<platform::ChildProcess> child_;
};

// The child's events, handed from the child's own thread to the monitor task. Events pushed after
// the monitor is gone are dropped.
class ChildEventQueue {
 public:
  explicit ChildEventQueue(util::asio::any_io_executor ex) : notify_(std::move(ex)) {}

  platform::ChildSink sink(std::shared_ptr<ChildEventQueue> self) {
    return [self = std::move(self)](platform::ChildEvent e) { self->push(std::move(e)); };
  }
  void push(platform::ChildEvent e) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    events_.push_back(std::move(e));
    notify_.notify();
  }
  util::Task<platform::ChildEvent> next() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!events_.empty()) {
          auto e = std::move(events_.front());
          events_.pop_front();
          co_return e;
        }
      }
      co_await notify_.wait();
    }
  }
  // The consumer is gone: later events are dropped.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<platform::ChildEvent> events_;
  bool closed_ = false;
  util::Notify notify_;
};

}  // namespace tavrix::core::engine
