#include "util/async.hpp"

#include <atomic>
#include <cstdio>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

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
// cancellation error), so a completion destroyed without having run was handed off, unless it is
// destroyed with the channel: when the channel itself goes (the weak reference has expired) or
// when the channel's execution context shuts down, which destroys the operations still queued in
// its channels (the context's flag is down by then).

namespace {

// Lowers a flag when its execution context shuts down. A context shuts its services down newest
// first; this one is always added after the channel service (a channel is made before it is
// looked up), so the flag is down before the channel service destroys what its channels queue.
class ContextLife : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextLife(asio::execution_context& ctx) : service(ctx) {}
  const std::shared_ptr<std::atomic<bool>>& alive() const { return alive_; }

 private:
  void shutdown() override { alive_->store(false); }
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

std::shared_ptr<std::atomic<bool>> context_alive(const asio::any_io_executor& ex) {
  return asio::use_service<ContextLife>(asio::query(ex, asio::execution::context)).alive();
}

}  // namespace

namespace detail {

// What a hand-off completion needs to give back what it was handed.
struct HandOffSource {
  std::weak_ptr<AsyncMutex::Channel> channel;
  std::shared_ptr<std::atomic<bool>> context_alive;

  // The channel, when it can still be used; null once the completion ran or was moved from.
  std::shared_ptr<AsyncMutex::Channel> usable() const {
    if (!context_alive || !context_alive->load()) return nullptr;
    return channel.lock();
  }
  void consume() {
    channel.reset();
    context_alive.reset();
  }
};

template <class Handler>
class LockCompletion {
 public:
  LockCompletion(AsyncMutex* mutex, HandOffSource source, Handler handler)
      : mutex_(mutex), source_(std::move(source)), handler_(std::move(handler)) {}
  LockCompletion(LockCompletion&& o) noexcept
      : mutex_(o.mutex_), source_(std::exchange(o.source_, {})), handler_(std::move(o.handler_)) {}
  LockCompletion(const LockCompletion&) = delete;
  LockCompletion& operator=(const LockCompletion&) = delete;
  LockCompletion& operator=(LockCompletion&&) = delete;

  ~LockCompletion() {
    // Handed the token, never run: take the token out again, which lets the next waiter in.
    if (auto channel = source_.usable()) channel->try_receive([](boost::system::error_code) {});
  }

  void operator()(boost::system::error_code ec) {
    // From here on the Guard owns the lock (or there is none to own).
    source_.consume();
    if (ec) {
      std::move(handler_)(ec, AsyncMutex::Guard{});
    } else {
      std::move(handler_)(ec, AsyncMutex::Guard(mutex_));
    }
  }

  AsyncMutex* mutex_;
  HandOffSource source_;
  Handler handler_;
};

template <class Handler>
class PermitCompletion {
 public:
  PermitCompletion(HandOffSource source, Handler handler)
      : source_(std::move(source)), handler_(std::move(handler)) {}
  PermitCompletion(PermitCompletion&& o) noexcept
      : source_(std::exchange(o.source_, {})), handler_(std::move(o.handler_)) {}
  PermitCompletion(const PermitCompletion&) = delete;
  PermitCompletion& operator=(const PermitCompletion&) = delete;
  PermitCompletion& operator=(PermitCompletion&&) = delete;

  ~PermitCompletion() {
    // Handed the permit, never run: empty the slot again, which gives the permit to the next
    // waiter or stores it.
    if (auto channel = source_.usable()) channel->try_receive([](boost::system::error_code) {});
  }

  void operator()(boost::system::error_code ec) {
    source_.consume();
    std::move(handler_)(ec);
  }

  HandOffSource source_;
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

AsyncMutex::AsyncMutex(asio::any_io_executor ex)
    : slot_(std::make_shared<Channel>(ex, 1)), context_alive_(context_alive(ex)) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto initiate = [this](auto handler) {
    using H = decltype(handler);
    slot_->async_send(boost::system::error_code{},
                      detail::LockCompletion<H>(this, {slot_, context_alive_}, std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Guard)>(
      std::move(initiate), asio::use_awaitable);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!context_alive_->load()) return std::nullopt;
  if (slot_->try_send(boost::system::error_code{})) return Guard(this);
  return std::nullopt;
}

void AsyncMutex::unlock() {
  // A channel whose context has shut down has dropped its waiters without telling its own state;
  // it must not be touched again (a guard released by a frame destroyed in that shutdown).
  if (!context_alive_->load()) return;
  // Taking the token out lets the oldest waiting sender put its own in.
  slot_->try_receive([](boost::system::error_code) {});
}

void AsyncMutex::Guard::release() {
  if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
}

// --- Notify ---

Notify::Notify(asio::any_io_executor ex)
    : slot_(std::make_shared<AsyncMutex::Channel>(ex, 1)), context_alive_(context_alive(ex)) {
  slot_->try_send(boost::system::error_code{});  // no permit yet
}

void Notify::notify() {
  // As in AsyncMutex::unlock: nothing is taken from a channel whose context has shut down. An
  // empty slot (a permit already stored) makes this a no-op.
  if (!context_alive_->load()) return;
  slot_->try_receive([](boost::system::error_code) {});
}

Task<void> Notify::wait() {
  auto initiate = [this](auto handler) {
    using H = decltype(handler);
    slot_->async_send(boost::system::error_code{},
                      detail::PermitCompletion<H>({slot_, context_alive_}, std::move(handler)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiate), asio::use_awaitable);
}

bool Notify::try_take() {
  if (!context_alive_->load()) return false;
  return slot_->try_send(boost::system::error_code{});
}

}  // namespace tavrix::util
