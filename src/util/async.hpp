// The async run time: a pool of Asio workers that run coroutines, a separate pool for blocking
// calls, and the two synchronisation primitives that long-lived tasks share.
//
// Threading rules:
//  - coroutines run on the worker pool (Runtime::executor());
//  - anything that blocks (tools, service control, file compression) goes through
//    Runtime::run_blocking, which runs it on the blocking pool and resumes the caller on its own
//    executor;
//  - results reach the GUI thread through a GuiPoster; worker code never waits for the GUI thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrix::util {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// Posts a function to the GUI thread. The shell installs one backed by the Qt event loop; tests
// use an inline or queue-backed one.
using GuiPoster = std::function<void(std::function<void()>)>;

class Runtime {
 public:
  // workers: coroutine threads; blocking: threads for blocking calls.
  explicit Runtime(std::size_t workers = 4, std::size_t blocking = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return workers_.get_executor(); }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  // Starts a detached task on the worker pool. An exception that escapes the task is passed to
  // the unhandled-exception hook (logged by the application) instead of terminating.
  template <class F>
  void spawn(F&& make_task) {
    asio::co_spawn(executor(), std::forward<F>(make_task), [this](std::exception_ptr e) {
      if (e) report_unhandled(e);
    });
  }

  // Runs a blocking callable on the blocking pool; the awaiting coroutine resumes on its own
  // executor with the callable's result (or its exception).
  template <class F>
  auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    return asio::co_spawn(
        blocking_executor(), [fn = std::move(f)]() mutable -> Task<R> { co_return fn(); },
        asio::use_awaitable);
  }

  // Waits for every thread to finish its current work and stops both pools. Idempotent.
  void stop();

  void set_unhandled_exception_hook(std::function<void(std::exception_ptr)> hook);

 private:
  void report_unhandled(std::exception_ptr e);

  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  std::function<void(std::exception_ptr)> unhandled_;
  bool stopped_ = false;
};

// Sleeps the calling coroutine.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A mutex that can be held across co_await. Waiters are served first come, first served; a
// waiter whose coroutine is cancelled leaves the queue without taking the lock. A waiter that was
// handed the lock but destroyed before it resumed (its executor shut down with the resumption
// still queued) passes the lock on, as if it had taken it and let it go at once.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(asio::any_io_executor ex);

  Task<Guard> lock();
  std::optional<Guard> try_lock();

  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 private:
  void unlock();
  // The channel holds one token while the mutex is held: lock sends, unlock receives. Shared so
  // that a waiter's completion, which may be destroyed on any thread, can tell whether the
  // mutex still exists before it gives back a lock it was handed.
  std::shared_ptr<Channel> slot_;
  // Down once the channel's execution context shuts down: the channel is then unusable.
  std::shared_ptr<std::atomic<bool>> context_alive_;
};

// A notification that stores at most one permit: notify() with no waiter leaves a permit that the
// next wait() takes at once; several notify() calls before that count as one. Waiters are woken
// oldest first, one per notify(). A cancelled wait takes nothing. A waiter that was handed the
// permit but destroyed before it resumed gives the permit back (to the next waiter, or stored for
// the next wait()).
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex);

  void notify();
  Task<void> wait();
  // Takes a stored permit without waiting; true when one was there.
  bool try_take();

 private:
  // Built like AsyncMutex, the other way round: the channel's one slot is full while there is no
  // permit. A wait sends (and so queues while the slot is full), notify() receives, which empties
  // the slot or lets the oldest queued waiter fill it again. Waiting as a sender rather than as a
  // receiver matters: a channel that cancels its last queued receiver forgets that it has buffer
  // room, and the next notify() would be lost.
  std::shared_ptr<AsyncMutex::Channel> slot_;
  std::shared_ptr<std::atomic<bool>> context_alive_;
};

}  // namespace tavrix::util
