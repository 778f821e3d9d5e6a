/*
 * Tests Watch, a channel that keeps one latest value: the sender sends and closes, and each
 * receiver, whether copied or subscribed, waits with changed or wait_for and reads the value with
 * borrow. The cases check that every waiting receiver wakes to the newest value and that an unseen
 * change is reported before the close. They also check that dropping the sender closes the
 * channel, that wait_for tests the current value before waiting, that an aborted wait leaves the
 * receiver usable, and how receivers are counted.
 */
#include "common/async/watch.h"

#include <gtest/gtest.h>

#include "tests/common/test_scheduler.h"

namespace {

using common::async::Awaitable;
using common::async::Watch;
using common::async::WatchError;
using test_support::TestScheduler;

TEST(Watch, EveryWaitingReceiverWakesOnAChangeAndReadsTheLatestValue) {
  TestScheduler scheduler;
  auto [sender, first] = Watch<int>::channel(0);
  auto second = sender.subscribe();
  auto wait = [](Watch<int>::Receiver& rx) -> Awaitable<int> {
    auto changed = co_await rx.changed();
    EXPECT_TRUE(changed);
    co_return rx.borrow();
  };
  auto a = scheduler.start(wait(first));
  auto b = scheduler.start(wait(second));
  scheduler.run();
  EXPECT_FALSE(a.ended());
  sender.send(1);
  // Two sends happen before the run, yet each waiter sees only the latest value, 2, and afterwards
  // nothing is left marked as changed.
  sender.send(2);
  scheduler.run();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a.value(), 2);
  EXPECT_EQ(b.value(), 2);
  EXPECT_FALSE(first.has_changed());
}

TEST(Watch, AnUnseenChangeIsReportedBeforeTheClose) {
  TestScheduler scheduler;
  auto [sender, rx] = Watch<int>::channel(0);
  sender.send(5);
  sender.close();
  auto first = scheduler.start(rx.changed());
  scheduler.run();
  ASSERT_TRUE(first.has_value());
  // The first changed() reports the send made before close, the second reports closed, and borrow
  // still gives 5.
  EXPECT_TRUE(first.value());
  auto second = scheduler.start(rx.changed());
  scheduler.run();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second.value());
  EXPECT_EQ(second.value().error(), WatchError::closed);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.borrow(), 5);
}

TEST(Watch, DroppingTheSenderWakesWaitersWithClosed) {
  TestScheduler scheduler;
  auto channel = Watch<int>::channel(0);
  auto rx = channel.second;
  auto waiting = scheduler.start(rx.changed());
  scheduler.run();
  { auto gone = std::move(channel.first); }
  scheduler.run();
  ASSERT_TRUE(waiting.has_value());
  ASSERT_FALSE(waiting.value());
  EXPECT_EQ(waiting.value().error(), WatchError::closed);
}

TEST(Watch, WaitForTestsTheCurrentValueFirstThenEveryChange) {
  TestScheduler scheduler;
  auto [sender, rx] = Watch<int>::channel(3);
  auto at_once = scheduler.start(rx.wait_for([](int v) { return v >= 3; }));
  scheduler.run();
  ASSERT_TRUE(at_once.has_value());
  ASSERT_TRUE(at_once.value());
  EXPECT_EQ(*at_once.value(), 3);

  auto later = scheduler.start(rx.wait_for([](int v) { return v >= 10; }));
  scheduler.run();
  sender.send(7);
  scheduler.run();
  // 7 is a change but fails the predicate, so the wait goes on.
  EXPECT_FALSE(later.ended());
  sender.send(12);
  scheduler.run();
  ASSERT_TRUE(later.has_value());
  ASSERT_TRUE(later.value());
  EXPECT_EQ(*later.value(), 12);

  auto never = scheduler.start(rx.wait_for([](int v) { return v > 100; }));
  scheduler.run();
  sender.close();
  scheduler.run();
  ASSERT_TRUE(never.has_value());
  ASSERT_FALSE(never.value());
  EXPECT_EQ(never.value().error(), WatchError::closed);
}

TEST(Watch, AbortedWaitIsCancelledAndTheReceiverStaysUsable) {
  TestScheduler scheduler;
  auto [sender, rx] = Watch<int>::channel(0);
  auto waiting = scheduler.start(rx.changed());
  scheduler.run();
  // abort emits a terminal cancellation on the started task's slot, so the wait ends with
  // cancelled rather than closed.
  waiting.abort();
  scheduler.run();
  ASSERT_TRUE(waiting.has_value());
  ASSERT_FALSE(waiting.value());
  EXPECT_EQ(waiting.value().error(), WatchError::cancelled);
  sender.send(1);
  auto again = scheduler.start(rx.changed());
  scheduler.run();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again.value());
}

TEST(Watch, SenderCountsItsReceivers) {
  auto [sender, rx] = Watch<int>::channel(0);
  EXPECT_EQ(sender.receiver_count(), 1u);
  {
    auto copy = rx;
    auto sub = sender.subscribe();
    EXPECT_EQ(sender.receiver_count(), 3u);
  }
  EXPECT_EQ(sender.receiver_count(), 1u);
  { auto moved = std::move(rx); }
  EXPECT_EQ(sender.receiver_count(), 0u);
}

}  // namespace
