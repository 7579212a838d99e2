// The egress monitor's wait: its interval ticks (first tick one period after the start, then on
// that grid; ticks missed while the monitor was busy are delivered once) or a wake-up of the
// egress signals, whichever comes first. Neither is lost: a tick or wake-up that arrives while
// the other is reported is reported by the next wait, and any number of wake-ups between two
// waits count as one. When both are ready the one that came first is reported first.
//
// One forwarding task waits on the process-wide wake-up for the monitor; destroying the
// EgressWakeup stops it, and a wake-up it took but the monitor never saw goes back to the
// signals for the next waiter.
#pragma once

#include <chrono>
#include <memory>

#include "core/egress/wake.hpp"
#include "util/async.hpp"

namespace tavrix::core::egress {

class EgressWakeup {
 public:
  EgressWakeup(util::asio::any_io_executor ex, EgressSignals& signals, std::chrono::milliseconds period);
  ~EgressWakeup();
  EgressWakeup(const EgressWakeup&) = delete;
  EgressWakeup& operator=(const EgressWakeup&) = delete;

  // True after a tick (forced), false after a wake-up.
  util::Task<bool> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrix::core::egress
