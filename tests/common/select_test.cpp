/*
 * Tests select(), which runs several awaitables together. It ends with a variant whose index tells
 * which argument won, or with no value when the selecting task is aborted. The tests check four
 * rules: how ties between waits ready in the same turn are broken, that losing waits leave the
 * lock, semaphore and clock queues before select returns, that void and throwing winners are
 * carried through, and that a loser that was handed a permit gives it back.
 */
#include "common/async/select.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/async/async_lock.h"
#include "common/async/manual_clock.h"
#include "common/async/oneshot_signal.h"
#include "common/async/semaphore.h"
#include "tests/common/test_scheduler.h"

namespace {

using common::async::AsyncLock;
using common::async::Awaitable;
using common::async::ManualClock;
using common::async::OneShotSignal;
using common::async::select;
using common::async::Semaphore;
using test_support::TestScheduler;

// Ends without suspending, so a select over several ready() calls has all of its waits ready in
// the first turn.
Awaitable<int> ready(int value) {
  co_return value;
}

TEST(Select, WhenSeveralWaitsAreReadyTheEarlierArgumentWins) {
  TestScheduler scheduler;
  auto first = scheduler.start(select(ready(1), ready(2)));
  auto second = scheduler.start(select(ready(2), ready(1)));
  scheduler.run();
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(first.value() && second.value());
  // Both selects pick argument 0 whatever its value, so the order of the arguments breaks the tie.
  EXPECT_EQ(first.value()->index(), 0u);
  EXPECT_EQ(std::get<0>(*first.value()), 1);
  EXPECT_EQ(second.value()->index(), 0u);
  EXPECT_EQ(std::get<0>(*second.value()), 2);
}

TEST(Select, TheFirstWaitToEndWinsAndTheOthersAreCancelledBeforeTheSelectReturns) {
  TestScheduler scheduler;
  ManualClock clock;
  AsyncLock lock;
  auto holder = lock.try_lock();
  ASSERT_TRUE(holder);
  Semaphore permits(0);
  auto [sender, receiver] = OneShotSignal::create();
  // All four waits block: the lock is held, the semaphore has no permits, the signal is not sent,
  // and the sleep needs 5 s.
  auto selected = scheduler.start(select(lock.lock(), permits.acquire(), receiver.wait(),
                                         clock.sleep(std::chrono::seconds(5))));
  scheduler.run();
  EXPECT_FALSE(selected.ended());
  clock.advance(std::chrono::seconds(5));
  scheduler.run();
  ASSERT_TRUE(selected.has_value());
  ASSERT_TRUE(selected.value());
  // Index 3 is the sleep, the only wait that could end.
  EXPECT_EQ(selected.value()->index(), 3u);
  // The losing waits have left their queues: releasing serves nobody.
  holder->unlock();
  EXPECT_FALSE(lock.is_locked());
  // The winning sleep has also left the clock, so no sleeper remains.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Select, AbortingTheSelectingTaskCancelsEveryWaitAndTakesNothing) {
  TestScheduler scheduler;
  ManualClock clock;
  Semaphore permits(0);
  auto selected = scheduler.start(select(permits.acquire(), clock.sleep(std::chrono::hours(1))));
  scheduler.run();
  selected.abort();
  scheduler.run();
  ASSERT_TRUE(selected.has_value());
  EXPECT_FALSE(selected.value());  // cancelled: no winner
  EXPECT_EQ(clock.sleepers(), 0u);
  // The cancelled acquire took no permit and none was ever available, so try_acquire still fails.
  auto permit = permits.try_acquire();
  EXPECT_FALSE(permit);
}

TEST(Select, VoidWaitsAndExceptionsOfTheWinner) {
  TestScheduler scheduler;
  auto nothing = []() -> Awaitable<void> { co_return; };
  auto throws = []() -> Awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  auto with_void = scheduler.start(select(nothing(), ready(3)));
  auto with_throw = scheduler.start(select(throws(), ready(4)));
  scheduler.run();
  ASSERT_TRUE(with_void.has_value() && with_void.value());
  EXPECT_EQ(with_void.value()->index(), 0u);
  // An exception thrown by the winning wait makes the selecting task itself end by throwing.
  EXPECT_TRUE(with_throw.threw());
}

TEST(Select, AWaitThatWouldHaveWonLaterReleasesWhatItTook) {
  TestScheduler scheduler;
  Semaphore permits(1);
  auto held = permits.try_acquire();
  ASSERT_TRUE(held);
  auto [sender, receiver] = OneShotSignal::create();
  auto selected = scheduler.start(select(receiver.wait(), permits.acquire()));
  scheduler.run();
  // Both become ready in the same turn: the signal is checked first, and the permit that the
  // losing wait was handed goes back.
  sender.send();
  held->release();
  // The release hands the permit to the queued acquire at once, so none counts as free until the
  // losing acquire returns it.
  EXPECT_EQ(permits.available_permits(), 0u);
  scheduler.run();
  ASSERT_TRUE(selected.has_value() && selected.value());
  EXPECT_EQ(selected.value()->index(), 0u);
  EXPECT_EQ(permits.available_permits(), 1u);
}

}  // namespace
