/*
 * Carries events from a monitor to the application, and the application's reply to a session end
 * back to the monitor. Each direction is a pair of move-only or waiting halves that share one
 * state block with a mutex and a condition variable. Dropping a half counts as closing it, so the
 * other side learns of it instead of waiting for nothing.
 */
#include "platform/lifecycle_monitor.hpp"

#include <condition_variable>
#include <mutex>

namespace tavrix::platform {

// The first of reply, drop and timeout sets ended and decides the outcome; replied is written only
// together with it.
struct ShutdownReply::State {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool replied = false;
};

ShutdownReply::Outcome ShutdownReply::Waiter::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(s_->mu);
  // The predicate is tested before sleeping, so a reply sent before the wait began is still seen.
  if (!s_->cv.wait_until(lock, deadline, [&] { return s_->ended; })) {
    s_->ended = true;  // a late reply is ignored
    return Outcome::TimedOut;
  }
  return s_->replied ? Outcome::Replied : Outcome::Closed;
}

ShutdownReply& ShutdownReply::operator=(ShutdownReply&& o) noexcept {
  if (this != &o) {
    // Closes the old reply first, so its waiter wakes with Closed rather than at its deadline.
    close(false);
    s_ = std::move(o.s_);
  }
  return *this;
}

ShutdownReply::~ShutdownReply() { close(false); }

std::pair<ShutdownReply, ShutdownReply::Waiter> ShutdownReply::make() {
  auto s = std::make_shared<State>();
  return {ShutdownReply(s), Waiter(s)};
}

void ShutdownReply::send() { close(true); }

// Giving up s_ at the end makes further calls do nothing: after send(), the destructor cannot turn
// Replied into Closed.
void ShutdownReply::close(bool replied) {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->ended) {
      s_->ended = true;
      s_->replied = replied;
    }
  }
  s_->cv.notify_all();
  s_.reset();
}

std::string_view lifecycle_event_name(LifecycleEvent::Kind kind) {
  switch (kind) {
    case LifecycleEvent::Kind::WillSleep: return "WillSleep";
    case LifecycleEvent::Kind::DidWake: return "DidWake";
    case LifecycleEvent::Kind::NetworkUp: return "NetworkUp";
    case LifecycleEvent::Kind::NetworkDown: return "NetworkDown";
    case LifecycleEvent::Kind::ShuttingDown: return "ShuttingDown";
    case LifecycleEvent::Kind::WillPowerOff: return "WillPowerOff";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

struct LifecycleChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<LifecycleEvent> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
};

LifecycleEventSender& LifecycleEventSender::operator=(LifecycleEventSender&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

LifecycleEventSender::~LifecycleEventSender() { close(); }

// On false, a reply inside the event closes as the event is destroyed, so its waiter gets Closed
// at once.
bool LifecycleEventSender::send(LifecycleEvent e) {
  if (!s_) return false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone) return false;  // e (and its reply) dropped on return
    s_->queue.push_back(std::move(e));
  }
  s_->cv.notify_one();
  return true;
}

void LifecycleEventSender::close() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    // Set under the lock, so a receiver about to sleep cannot miss it. The queue is kept for the
    // receiver to drain.
    s_->sender_gone = true;
  }
  s_->cv.notify_all();
  s_.reset();
}

LifecycleEventReceiver& LifecycleEventReceiver::operator=(LifecycleEventReceiver&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

LifecycleEventReceiver::~LifecycleEventReceiver() { close(); }

std::optional<LifecycleEvent> LifecycleEventReceiver::receive() {
  if (!s_) return std::nullopt;
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->sender_gone; });
  // An empty queue here means the sender is gone; events still queued are handed out first.
  if (s_->queue.empty()) return std::nullopt;
  auto e = std::move(s_->queue.front());
  s_->queue.pop_front();
  return e;
}

// No notification is needed, because senders never wait.
void LifecycleEventReceiver::close() {
  if (!s_) return;
  std::deque<LifecycleEvent> dropped;  // their replies close outside the lock
  {
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
    dropped.swap(s_->queue);
  }
  s_.reset();
}

std::pair<LifecycleEventSender, LifecycleEventReceiver> make_lifecycle_channel() {
  auto s = std::make_shared<LifecycleChannelState>();
  return {LifecycleEventSender(s), LifecycleEventReceiver(s)};
}

}  // namespace tavrix::platform
