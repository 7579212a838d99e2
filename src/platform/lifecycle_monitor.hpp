// Session, power and connectivity events of the operating system as one stream of
// LifecycleEvent values.
//
// The monitor runs on a thread of its own and sends each event on an unbounded channel with one
// sender and one receiver; a send never blocks. The session-end event carries a reply: the
// monitor holds back its answer to the system until the application has replied (or dropped the
// reply) or the answer limit (2 s) has passed, so that the application can clear the system proxy
// before the session ends.
//
// Implementations:
//  - Windows: a hidden top-level window ("RirOdoreruzHidden") on the thread
//    "tavrix_lifecycle_win32": WM_QUERYENDSESSION -> ShuttingDown (answered TRUE once replied or
//    after the limit), WM_POWERBROADCAST PBT_APMSUSPEND -> WillSleep, PBT_APMRESUMESUSPEND ->
//    DidWake; the process takes shutdown level 0x3FF; connectivity hints
//    (NotifyNetworkConnectivityHintChange, Windows 10 2004 and later) -> NetworkUp/NetworkDown on
//    changes only, the first hint always reported.
//  - Linux: logind over the system D-Bus (PrepareForSleep true/false -> WillSleep/DidWake,
//    PrepareForShutdown true -> ShuttingDown, answered by releasing a shutdown delay inhibitor)
//    and the kernel's route and address notifications (rtnetlink) for connectivity: "up" while
//    a default route leaves through an interface that is up and not the loopback. Where the
//    system bus or logind is missing, the monitor runs without those events and says so in the
//    log; it does not fail.
//  - Tests: make_lifecycle_channel() with events sent by the test.
//
// The channel closes (receive() answers nullopt) when the monitor's sender is dropped: after
// stop(), or when the monitor could not set itself up at all.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace tavrix::platform {

inline constexpr std::chrono::milliseconds kShutdownAnswerLimit{2000};

// The sending half of a session-end reply: a channel of capacity one that carries no value.
// send() delivers the one message; dropping the reply unanswered closes it. Either ends the
// monitor's wait. Move-only.
class ShutdownReply {
 public:
  enum class Outcome { Replied, Closed, TimedOut };
  struct State;

  // The waiting half, kept by the monitor.
  class Waiter {
   public:
    explicit Waiter(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // Waits until a reply arrives, the reply is dropped, or the deadline (monotonic) passes.
    Outcome wait_until(std::chrono::steady_clock::time_point deadline);

   private:
    std::shared_ptr<State> s_;
  };

  ShutdownReply() = default;  // connected to nothing
  ShutdownReply(ShutdownReply&& o) noexcept = default;
  ShutdownReply& operator=(ShutdownReply&& o) noexcept;
  ShutdownReply(const ShutdownReply&) = delete;
  ShutdownReply& operator=(const ShutdownReply&) = delete;
  ~ShutdownReply();

  static std::pair<ShutdownReply, Waiter> make();

  // Sends the reply; a reply whose waiter stopped waiting is ignored. Later calls do nothing.
  void send();

 private:
  explicit ShutdownReply(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void close(bool replied);
  std::shared_ptr<State> s_;
};

struct LifecycleEvent {
  enum class Kind { WillSleep, DidWake, NetworkUp, NetworkDown, ShuttingDown, WillPowerOff };
  Kind kind = Kind::WillSleep;
  ShutdownReply reply;  // ShuttingDown only

  static LifecycleEvent of(Kind k) { return {k, {}}; }
};

std::string_view lifecycle_event_name(LifecycleEvent::Kind kind);

struct LifecycleChannelState;

class LifecycleEventSender {
 public:
  explicit LifecycleEventSender(std::shared_ptr<LifecycleChannelState> s) : s_(std::move(s)) {}
  LifecycleEventSender(LifecycleEventSender&&) noexcept = default;
  LifecycleEventSender& operator=(LifecycleEventSender&&) noexcept;
  LifecycleEventSender(const LifecycleEventSender&) = delete;
  LifecycleEventSender& operator=(const LifecycleEventSender&) = delete;
  ~LifecycleEventSender();

  // False when the receiver is gone: the event (and a reply in it) is dropped.
  bool send(LifecycleEvent e);

 private:
  void close();
  std::shared_ptr<LifecycleChannelState> s_;
};

class LifecycleEventReceiver {
 public:
  explicit LifecycleEventReceiver(std::shared_ptr<LifecycleChannelState> s) : s_(std::move(s)) {}
  LifecycleEventReceiver(LifecycleEventReceiver&&) noexcept = default;
  LifecycleEventReceiver& operator=(LifecycleEventReceiver&&) noexcept;
  LifecycleEventReceiver(const LifecycleEventReceiver&) = delete;
  LifecycleEventReceiver& operator=(const LifecycleEventReceiver&) = delete;
  ~LifecycleEventReceiver();

  // Blocks for the next event; nullopt once the sender is gone and every event was taken.
  std::optional<LifecycleEvent> receive();

 private:
  void close();
  std::shared_ptr<LifecycleChannelState> s_;
};

std::pair<LifecycleEventSender, LifecycleEventReceiver> make_lifecycle_channel();

struct LifecycleMonitorOptions {
  // How long a session end waits for the application's reply.
  std::chrono::milliseconds shutdown_answer_limit = kShutdownAnswerLimit;
  // Where the monitor's few diagnostics go (what it watches, what is unavailable, why it
  // stopped); standard error when empty. Called on the monitor's threads.
  std::function<void(std::string_view)> diagnostics;
};

class LifecycleMonitor {
 public:
  virtual ~LifecycleMonitor() = default;
  // Ends the monitor's thread and waits for it; the channel then closes. Idempotent.
  virtual void stop() = 0;
};

struct StartedLifecycleMonitor {
  std::unique_ptr<LifecycleMonitor> monitor;
  LifecycleEventReceiver events;
};

// Starts the platform's monitor on its own thread and returns at once (it does not wait for the
// monitor to be set up). Fails only when the thread cannot be created.
util::Result<StartedLifecycleMonitor> start_lifecycle_monitor(LifecycleMonitorOptions options = {});

}  // namespace tavrix::platform
