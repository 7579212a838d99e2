#include "core/egress/wakeup.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tavrix::core::egress {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

enum class WakeKind { Tick, Wake };

struct EgressWakeup::State : std::enable_shared_from_this<EgressWakeup::State> {
  State(asio::any_io_executor ex, EgressSignals& s, std::chrono::milliseconds p)
      : strand(asio::make_strand(ex)), signals(s), period(p), timer(strand), ready(ex, 2) {}

  asio::strand<asio::any_io_executor> strand;
  EgressSignals& signals;
  Clock::duration period;
  asio::steady_timer timer;  // strand only
  asio::cancellation_signal stop_forwarder;  // strand only
  bool stopped = false;  // strand only
  // At most one undelivered message of each kind sits in `ready`.
  std::atomic<bool> tick_pending{false};
  std::atomic<bool> wake_pending{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code, WakeKind)> ready;

  void arm(Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), at](boost::system::error_code ec) {
      if (ec || self->stopped) return;
      if (!self->tick_pending.exchange(true)) self->ready.try_send(boost::system::error_code{}, WakeKind::Tick);
      // Missed ticks are skipped: the next one is the first grid point after now.
      Clock::time_point next = at + self->period;
      const auto now = Clock::now();
      while (next <= now) next += self->period;
      self->arm(next);
    });
  }

  static util::Task<void> forward(std::shared_ptr<State> self) {
    for (;;) {
      co_await self->signals.wait_for_wake();
      if (self->stopped) {
        self->signals.wake_egress_reprobe();  // taken after the end: it belongs to the next waiter
        co_return;
      }
      if (!self->wake_pending.exchange(true)) self->ready.try_send(boost::system::error_code{}, WakeKind::Wake);
    }
  }
};

EgressWakeup::EgressWakeup(asio::any_io_executor ex, EgressSignals& signals, std::chrono::milliseconds period)
    : state_(std::make_shared<State>(std::move(ex), signals, period)) {
  asio::post(state_->strand, [s = state_] {
    s->arm(Clock::now() + s->period);
    // Once the forwarder has ended (and only then: a wake-up handed to a wait that is being
    // cancelled would be lost), a wake-up taken for the monitor but never reported goes back.
    asio::co_spawn(s->strand, State::forward(s),
                   asio::bind_cancellation_slot(s->stop_forwarder.slot(), [s](std::exception_ptr) {
                     if (s->wake_pending.exchange(false)) s->signals.wake_egress_reprobe();
                   }));
  });
}

EgressWakeup::~EgressWakeup() {
  asio::post(state_->strand, [s = state_] {
    s->stopped = true;
    s->stop_forwarder.emit(asio::cancellation_type::terminal);
    s->timer.cancel();
  });
}

util::Task<bool> EgressWakeup::wait() {
  const WakeKind kind = co_await state_->ready.async_receive(asio::use_awaitable);
  if (kind == WakeKind::Tick) {
    state_->tick_pending = false;
    co_return true;
  }
  state_->wake_pending = false;
  co_return false;
}

}  // namespace tavrix::core::egress
