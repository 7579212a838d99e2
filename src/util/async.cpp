#include "util/async.hpp"

#include <cstdio>

#include <boost/asio/post.hpp>

namespace tavrix::util {

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : workers_(workers == 0 ? 1 : workers), blocking_(blocking == 0 ? 1 : blocking) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

void Runtime::set_unhandled_exception_hook(std::function<void(std::exception_ptr)> hook) {
  unhandled_ = std::move(hook);
}

void Runtime::report_unhandled(std::exception_ptr e) {
  if (unhandled_) {
    unhandled_(e);
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "task ended with an exception: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "task ended with an unknown exception\n");
  }
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// --- AsyncMutex ---

AsyncMutex::AsyncMutex(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (slot_.try_send(boost::system::error_code{})) return Guard(this);
  return std::nullopt;
}

void AsyncMutex::unlock() {
  // Taking the token out lets the oldest waiting sender put its own in.
  slot_.try_receive([](boost::system::error_code) {});
}

void AsyncMutex::Guard::release() {
  if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
}

// --- Notify ---

Notify::Notify(asio::any_io_executor ex) : permit_(std::move(ex), 1) {}

void Notify::notify() { permit_.try_send(boost::system::error_code{}); }

Task<void> Notify::wait() { co_await permit_.async_receive(asio::use_awaitable); }

bool Notify::try_take() {
  return permit_.try_receive([](boost::system::error_code) {});
}

}  // namespace tavrix::util
