/*
 * Tests OneShotSignal, a sender and receiver pair. The receiver's wait() ends once the sender
 * either sends or is destroyed, and SignalFired reports which of the two happened. That outcome is
 * kept, so later waits end at once with the same answer.
 */
#include "common/async/oneshot_signal.h"

#include <gtest/gtest.h>

#include "tests/common/test_scheduler.h"

namespace {

using common::async::OneShotSignal;
using common::async::SignalFired;
using test_support::TestScheduler;

TEST(OneShotSignal, SendAndReleaseBothFireAndLaterWaitsReturnAtOnce) {
  struct Case {
    bool send;
    SignalFired expected;
  };
  for (const auto& c : {Case{true, SignalFired::sent}, Case{false, SignalFired::sender_dropped}}) {
    TestScheduler scheduler;
    auto [sender, receiver] = OneShotSignal::create();
    auto waiting = scheduler.start(receiver.wait());
    scheduler.run();
    EXPECT_FALSE(waiting.ended());
    if (c.send) {
      sender.send();
    } else {
      // Moving the sender into a local that dies at the closing brace drops it without sending,
      // which fires sender_dropped.
      auto gone = std::move(sender);
    }
    scheduler.run();
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(*waiting.value(), c.expected);
    auto later = scheduler.start(receiver.wait());
    scheduler.run();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(*later.value(), c.expected);
    EXPECT_EQ(receiver.fired(), c.expected);
  }
}

TEST(OneShotSignal, AbortedWaitIsCancelled) {
  TestScheduler scheduler;
  auto [sender, receiver] = OneShotSignal::create();
  auto waiting = scheduler.start(receiver.wait());
  scheduler.run();
  waiting.abort();
  scheduler.run();
  ASSERT_TRUE(waiting.has_value());
  // An aborted wait yields an empty value and leaves the signal unfired.
  EXPECT_FALSE(waiting.value());
  EXPECT_FALSE(receiver.fired());
}

}  // namespace
