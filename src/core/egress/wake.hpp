// The process-wide signals between engine operations, the lifecycle handling and the egress
// monitor: the stored wake-up of the monitor and the two flags they share.
//
// Thread-safety: every member may be used from any thread; nothing here blocks.
#pragma once

#include <atomic>

#include "util/async.hpp"

namespace tavrix::core::egress {

class EgressSignals {
 public:
  explicit EgressSignals(util::asio::any_io_executor ex) : notify_(std::move(ex)) {}
  EgressSignals(const EgressSignals&) = delete;
  EgressSignals& operator=(const EgressSignals&) = delete;

  // Wakes the egress monitor: a waiting monitor runs a pass at once; otherwise one wake-up is
  // kept for its next wait (several calls before that count as one). Leaves force_recheck alone.
  void wake_egress_reprobe() { notify_.notify(); }

  // The monitor's side of the wake-up.
  util::Task<void> wait_for_wake() { return notify_.wait(); }
  bool take_stored_wake() { return notify_.try_take(); }

  // Set by the lifecycle handling right before a wake-up; the monitor swaps it back to false at
  // the start of its next pass and, when it was true, re-applies the policy even without a change.
  std::atomic<bool>& egress_force_recheck() { return force_recheck_; }
  // True while a policy activation restarts the TUN service; the service watchdog skips its
  // rounds meanwhile.
  std::atomic<bool>& egress_activation_in_progress() { return activation_in_progress_; }

 private:
  util::Notify notify_;
  std::atomic<bool> force_recheck_{false};
  std::atomic<bool> activation_in_progress_{false};
};

}  // namespace tavrix::core::egress
