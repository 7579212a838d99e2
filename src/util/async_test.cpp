#include "util/async.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

namespace tavrix::util {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on the runtime and blocks the test thread until it ends.
template <class T>
T run(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

TEST(AsyncMutex, SerialisesCriticalSectionsAcrossAwaits) {
  Runtime rt(4, 1);
  AsyncMutex mu(rt.executor());
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  int counter = 0;  // protected by mu only

  constexpr int kTasks = 64;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> Task<void> {
          auto g = co_await mu.lock();
          int now = ++inside;
          int prev = max_inside.load();
          while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
          }
          int read = counter;
          // Give other coroutines a chance to run while the lock is held.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          counter = read + 1;
          --inside;
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(counter, kTasks);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  Runtime rt(1, 1);  // one worker: arrival order is the spawn order
  AsyncMutex mu(rt.executor());
  std::vector<int> order;
  auto first = mu.try_lock();
  ASSERT_TRUE(first.has_value());

  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) {
    done.push_back(asio::co_spawn(
        rt.executor(),
        [&, i]() -> Task<void> {
          auto g = co_await mu.lock();
          order.push_back(i);
        },
        asio::use_future));
  }
  // Let all five queue up behind the held lock, then release it from the worker thread.
  std::promise<void> released;
  asio::post(rt.executor(), [&] {
    asio::post(rt.executor(), [&] {
      first->release();
      released.set_value();
    });
  });
  released.get_future().get();
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, CancelledWaiterDoesNotTakeTheLock) {
  Runtime rt(1, 1);  // one worker: the cancellation is emitted on the thread that owns the waiter
  AsyncMutex mu(rt.executor());
  auto held = mu.try_lock();
  ASSERT_TRUE(held.has_value());

  asio::cancellation_signal cancel;
  std::promise<bool> got_lock;
  asio::co_spawn(rt.executor(),
                 [&]() -> Task<void> {
                   // Runs only once this coroutine is suspended in lock().
                   asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
                   auto g = co_await mu.lock();
                   got_lock.set_value(true);
                 },
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   if (e) got_lock.set_value(false);
                 }));
  EXPECT_FALSE(got_lock.get_future().get());

  held->release();
  // The lock is free again: the cancelled waiter left no token behind.
  EXPECT_TRUE(run(rt, [&]() -> Task<bool> {
    auto g = co_await mu.lock();
    co_return g.owns_lock();
  }()));
  EXPECT_TRUE(mu.try_lock().has_value());
}

// A waiter handed the lock or the permit but destroyed before it resumed. The waiter runs on an
// executor of its own (`doomed`), polled only until the waiter is queued in the primitive; the
// hand-off then posts the waiter's resumption there, and destroying `doomed` with that resumption
// still queued destroys the waiter at exactly that point. What it was handed must go on: to the
// next waiter, queued on the runtime's threads, or back into the primitive when nobody waits.
struct DoomedWaiter {
  template <class Body>
  explicit DoomedWaiter(Body body) : ctx(std::make_unique<asio::io_context>()) {
    asio::co_spawn(*ctx, [body, this]() -> Task<void> {
      co_await body();
      resumed = true;
    }, asio::detached);
    ctx->poll();  // runs the waiter up to its wait; nothing else is ready afterwards
  }
  // Destroys the waiter with whatever was posted to it.
  void destroy() { ctx.reset(); }

  std::unique_ptr<asio::io_context> ctx;
  bool resumed = false;
};

TEST(AsyncMutex, WaiterDestroyedAfterHandOffPassesTheLockOn) {
  for (bool second_waiter : {false, true}) {
    SCOPED_TRACE(second_waiter ? "a second waiter queued behind it" : "no other waiter");
    Runtime rt(4, 1);
    AsyncMutex mu(rt.executor());
    auto held = mu.try_lock();
    ASSERT_TRUE(held.has_value());
    DoomedWaiter doomed([&]() -> Task<void> { auto g = co_await mu.lock(); });

    std::future<void> next;
    if (second_waiter) {
      next = asio::co_spawn(rt.executor(), [&]() -> Task<void> { auto g = co_await mu.lock(); }, asio::use_future);
    }
    held->release();  // hands the lock to the doomed waiter, first in line
    EXPECT_FALSE(mu.try_lock().has_value());
    doomed.destroy();
    EXPECT_FALSE(doomed.resumed);

    if (second_waiter) {
      ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the lock stayed with the destroyed waiter";
      next.get();
    }
    EXPECT_TRUE(mu.try_lock().has_value()) << "the lock stayed with the destroyed waiter";
  }
}

TEST(Notify, WaiterDestroyedAfterHandOffGivesThePermitBack) {
  for (bool second_waiter : {false, true}) {
    SCOPED_TRACE(second_waiter ? "a second waiter queued behind it" : "no other waiter");
    Runtime rt(4, 1);
    Notify n(rt.executor());
    DoomedWaiter doomed([&]() -> Task<void> { co_await n.wait(); });

    std::future<void> next;
    if (second_waiter) next = asio::co_spawn(rt.executor(), n.wait(), asio::use_future);
    n.notify();  // hands the permit to the doomed waiter, first in line
    doomed.destroy();
    EXPECT_FALSE(doomed.resumed);

    if (second_waiter) {
      ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the permit was lost";
      next.get();
      EXPECT_FALSE(n.try_take());
    } else {
      EXPECT_TRUE(n.try_take()) << "the permit was lost";
    }
  }
}

// The executor the primitives live on shuts down while waiters are queued in them, or while a
// hand-off to them is queued: everything is destroyed with it, and nothing is given back to a
// channel that died with its context.
TEST(AsyncPrimitives, ContextShutDownWithWaitersQueued) {
  for (bool handed_off : {false, true}) {
    SCOPED_TRACE(handed_off ? "hand-off queued" : "waiters queued");
    auto ctx = std::make_unique<asio::io_context>();
    AsyncMutex mu(ctx->get_executor());
    Notify n(ctx->get_executor());
    auto held = mu.try_lock();
    ASSERT_TRUE(held.has_value());
    int resumed = 0;
    asio::co_spawn(*ctx, [&]() -> Task<void> { auto g = co_await mu.lock(); ++resumed; }, asio::detached);
    asio::co_spawn(*ctx, [&]() -> Task<void> { co_await n.wait(); ++resumed; }, asio::detached);
    ctx->poll();
    if (handed_off) {
      held->release();
      n.notify();
    }
    ctx.reset();
    EXPECT_EQ(resumed, 0);
    // Releasing or notifying afterwards does nothing.
    held.reset();
    n.notify();
  }
}

TEST(Notify, StoresOnePermitForTheNextWait) {
  Runtime rt(2, 1);
  Notify n(rt.executor());
  n.notify();
  n.notify();  // counts as one
  run(rt, n.wait());  // takes the stored permit at once
  EXPECT_FALSE(n.try_take());
}

TEST(Notify, WakesAWaitingTask) {
  Runtime rt(2, 1);
  Notify n(rt.executor());
  std::promise<void> waiting;
  auto woke = asio::co_spawn(
      rt.executor(),
      [&]() -> Task<void> {
        waiting.set_value();
        co_await n.wait();
      },
      asio::use_future);
  waiting.get_future().get();
  n.notify();
  woke.get();
  EXPECT_FALSE(n.try_take());
}

TEST(Notify, ACancelledWaitTakesNothingAndLosesNothing) {
  Runtime rt(2, 1);
  Notify n(rt.executor());
  asio::cancellation_signal cancel;
  std::promise<bool> ended;
  asio::co_spawn(rt.executor(), n.wait(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended.set_value(e != nullptr); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(ended.get_future().get()) << "the cancelled wait ends with an error";
  n.notify();
  EXPECT_TRUE(n.try_take()) << "a notify after the cancel is stored, not handed to the cancelled wait";
}

TEST(Notify, OneNotifyWakesTheOldestWaiterOnly) {
  Runtime rt(2, 1);
  Notify n(rt.executor());
  std::atomic<int> order{0}, first{0}, second{0};
  auto waiter = [&](std::atomic<int>& slot) -> Task<void> {
    co_await n.wait();
    slot = ++order;
  };
  asio::co_spawn(rt.executor(), waiter(first), asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  asio::co_spawn(rt.executor(), waiter(second), asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  n.notify();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
  n.notify();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(second.load(), 2);
}

TEST(Runtime, RunBlockingResumesOnTheWorkerPool) {
  Runtime rt(2, 2);
  auto [blocking_thread, resumed_thread] =
      run(rt, [&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
        auto id = co_await rt.run_blocking([] { return std::this_thread::get_id(); });
        co_return std::pair{id, std::this_thread::get_id()};
      }());
  EXPECT_NE(blocking_thread, resumed_thread);
}

TEST(Runtime, RunBlockingPassesExceptions) {
  Runtime rt(1, 1);
  EXPECT_THROW(run(rt, [&]() -> Task<int> {
                 co_return co_await rt.run_blocking([]() -> int { throw std::runtime_error("boom"); });
               }()),
               std::runtime_error);
}

TEST(Runtime, SpawnedTaskExceptionReachesHook) {
  Runtime rt(1, 1);
  std::promise<std::string> seen;
  rt.set_unhandled_exception_hook([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen.set_value(ex.what());
    }
  });
  rt.spawn([]() -> Task<void> {
    throw std::runtime_error("task failed");
    co_return;
  });
  EXPECT_EQ(seen.get_future().get(), "task failed");
}

}  // namespace
}  // namespace tavrix::util
