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

// --- hand-off completions ---
//
// Both primitives sit on a channel whose operations complete by posting the waiter's handler to
// the waiter's executor. Between that post and the handler's run the hand-off has happened (the
// lock's token is in the channel, or the permit left it) but the waiter has not seen it. If the
// handler is destroyed instead of run (its executor was shut down, destroying what was queued),
// the waiter is gone and what it was handed must go back. The completions below wrap the
// waiter's handler and do exactly that from their destructor.
//
// A queued channel operation is only ever completed by running it (with success or a
// cancellation error), so a completion destroyed without having run was handed off, unless the
// channel itself is being destroyed, which the expired weak reference tells.

namespace detail {

template <class Handler>
class LockCompletion {
 public:
  LockCompletion(AsyncMutex* mutex, std::weak_ptr<AsyncMutex::Channel> slot, Handler handler)
      : mutex_(mutex), slot_(std::move(slot)), handler_(std::move(handler)) {}
  LockCompletion(LockCompletion&& o) noexcept
      : mutex_(o.mutex_), slot_(std::move(o.slot_)), handler_(std::move(o.handler_)) {}
  LockCompletion(const LockCompletion&) = delete;
  LockCompletion& operator=(const LockCompletion&) = delete;
  LockCompletion& operator=(LockCompletion&&) = delete;

  ~LockCompletion() {
    // Handed the token, never run: take the token out again, which lets the next waiter in.
    if (auto slot = slot_.lock()) slot->try_receive([](boost::system::error_code) {});
  }

  void operator()(boost::system::error_code ec) {
    // From here on the Guard owns the lock (or there is none to own).
    slot_.reset();
    if (ec) {
      std::move(handler_)(ec, AsyncMutex::Guard{});
    } else {
      std::move(handler_)(ec, AsyncMutex::Guard(mutex_));
    }
  }

  AsyncMutex* mutex_;
  std::weak_ptr<AsyncMutex::Channel> slot_;
  Handler handler_;
};

template <class Handler>
class PermitCompletion {
 public:
  PermitCompletion(std::weak_ptr<AsyncMutex::Channel> permit, Handler handler)
      : permit_(std::move(permit)), handler_(std::move(handler)) {}
  PermitCompletion(PermitCompletion&& o) noexcept
      : permit_(std::move(o.permit_)), handler_(std::move(o.handler_)) {}
  PermitCompletion(const PermitCompletion&) = delete;
  PermitCompletion& operator=(const PermitCompletion&) = delete;
  PermitCompletion& operator=(PermitCompletion&&) = delete;

  ~PermitCompletion() {
    // Handed the permit, never run: give it to the next waiter, or store it.
    if (auto permit = permit_.lock()) permit->try_send(boost::system::error_code{});
  }

  void operator()(boost::system::error_code ec) {
    permit_.reset();
    std::move(handler_)(ec);
  }

  std::weak_ptr<AsyncMutex::Channel> permit_;
  Handler handler_;
};

}  // namespace detail
}  // namespace tavrix::util

// The completions run where, and are cancelled as, the handlers they wrap would be.
namespace boost::asio {

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, tavrix::util::detail::LockCompletion<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tavrix::util::detail::LockCompletion<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const tavrix::util::detail::LockCompletion<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, tavrix::util::detail::PermitCompletion<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tavrix::util::detail::PermitCompletion<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const tavrix::util::detail::PermitCompletion<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace boost::asio

namespace tavrix::util {

// --- AsyncMutex ---

AsyncMutex::AsyncMutex(asio::any_io_executor ex) : slot_(std::make_shared<Channel>(std::move(ex), 1)) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto initiate = [this](auto handler) {
    using H = decltype(handler);
    slot_->async_send(boost::system::error_code{},
                      detail::LockCompletion<H>(this, std::weak_ptr<Channel>(slot_), std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Guard)>(
      std::move(initiate), asio::use_awaitable);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (slot_->try_send(boost::system::error_code{})) return Guard(this);
  return std::nullopt;
}

void AsyncMutex::unlock() {
  // Taking the token out lets the oldest waiting sender put its own in.
  slot_->try_receive([](boost::system::error_code) {});
}

void AsyncMutex::Guard::release() {
  if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
}

// --- Notify ---

Notify::Notify(asio::any_io_executor ex) : permit_(std::make_shared<AsyncMutex::Channel>(std::move(ex), 1)) {}

void Notify::notify() { permit_->try_send(boost::system::error_code{}); }

Task<void> Notify::wait() {
  auto initiate = [this](auto handler) {
    using H = decltype(handler);
    permit_->async_receive(detail::PermitCompletion<H>(std::weak_ptr<AsyncMutex::Channel>(permit_), std::move(handler)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiate), asio::use_awaitable);
}

bool Notify::try_take() {
  return permit_->try_receive([](boost::system::error_code) {});
}

}  // namespace tavrix::util
