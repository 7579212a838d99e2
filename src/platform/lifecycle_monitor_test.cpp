// The event channel and the session-end reply shared by every lifecycle monitor.
#include "platform/lifecycle_monitor.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;
using Kind = LifecycleEvent::Kind;
using Outcome = ShutdownReply::Outcome;

TEST(LifecycleChannel, DeliversInOrderAndClosesWhenTheSenderGoes) {
  auto [sender, receiver] = make_lifecycle_channel();
  // The thread's closure owns the sender, so the channel closes when the producer ends; a sender
  // left in the test body would keep it open.
  std::thread producer([s = std::move(sender)]() mutable {
    for (auto k : {Kind::WillSleep, Kind::DidWake, Kind::NetworkDown}) EXPECT_TRUE(s.send(LifecycleEvent::of(k)));
  });
  for (auto k : {Kind::WillSleep, Kind::DidWake, Kind::NetworkDown}) {
    auto e = receiver.receive();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, k);
  }
  producer.join();
  // All three events are consumed and the sender is gone by now, so this receive answers empty
  // instead of waiting for more.
  EXPECT_FALSE(receiver.receive());
}

TEST(LifecycleChannel, ShutdownReplyOutcomes) {
  {
    SCOPED_TRACE("replied");
    auto [reply, waiter] = ShutdownReply::make();
    std::thread app([r = std::move(reply)]() mutable { r.send(); });
    // The hour is only a guard against a hang: the wait ends as soon as the reply is sent.
    EXPECT_EQ(waiter.wait_until(std::chrono::steady_clock::now() + 1h), Outcome::Replied);
    app.join();
  }
  {
    SCOPED_TRACE("dropped unanswered");
    auto [reply, waiter] = ShutdownReply::make();
    // The closure destroys the reply without sending it, which must wake the waiter with Closed
    // long before the deadline.
    std::thread app([r = std::move(reply)]() mutable { (void)r; });
    EXPECT_EQ(waiter.wait_until(std::chrono::steady_clock::now() + 1h), Outcome::Closed);
    app.join();
  }
  {
    SCOPED_TRACE("no answer by the deadline; a late reply is ignored");
    auto [reply, waiter] = ShutdownReply::make();
    // The reply is still alive in this scope, so only the deadline can end this wait.
    EXPECT_EQ(waiter.wait_until(std::chrono::steady_clock::now() + 10ms), Outcome::TimedOut);
    reply.send();
  }
  {
    SCOPED_TRACE("the receiver is gone: the event and its reply are dropped");
    auto [sender, receiver] = make_lifecycle_channel();
    auto [reply, waiter] = ShutdownReply::make();
    { auto gone = std::move(receiver); }
    // The refused event is destroyed together with the reply inside it, so the waiter below sees
    // Closed.
    EXPECT_FALSE(sender.send(LifecycleEvent{Kind::ShuttingDown, std::move(reply)}));
    EXPECT_EQ(waiter.wait_until(std::chrono::steady_clock::now() + 1h), Outcome::Closed);
  }
  {
    SCOPED_TRACE("queued events die with the receiver");
    auto [sender, receiver] = make_lifecycle_channel();
    auto [reply, waiter] = ShutdownReply::make();
    // This send succeeds because the receiver still exists; the reply then sits in the queue until
    // the receiver is destroyed.
    EXPECT_TRUE(sender.send(LifecycleEvent{Kind::ShuttingDown, std::move(reply)}));
    { auto gone = std::move(receiver); }
    EXPECT_EQ(waiter.wait_until(std::chrono::steady_clock::now() + 1h), Outcome::Closed);
  }
}

}  // namespace
}  // namespace tavrix::platform
