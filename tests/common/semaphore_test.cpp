/*
 * Tests Semaphore. try_acquire and acquire() give a permit object that returns its permit on
 * release() or when destroyed. Waiters are served in arrival order, and aborted or closed
 * acquisitions fail with AcquireError. A permit handed to a waiter that is destroyed before it
 * runs comes back.
 */
#include "common/async/semaphore.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/common/checked.h"
#include "tests/common/test_scheduler.h"

namespace {

using common::async::AcquireError;
using common::async::Awaitable;
using common::async::Semaphore;
using common::async::TryAcquireError;
using test_support::TestScheduler;

TEST(Semaphore, TryAcquireCountsPermitsAndReleaseGivesThemBack) {
  Semaphore semaphore(2);
  auto a = semaphore.try_acquire();
  auto b = semaphore.try_acquire();
  ASSERT_TRUE(a && b);
  auto c = semaphore.try_acquire();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), TryAcquireError::no_permits);
  a->release();
  EXPECT_EQ(semaphore.available_permits(), 1u);
  { auto moved = std::move(*b); }
  EXPECT_EQ(semaphore.available_permits(), 2u);
}

TEST(Semaphore, WaitersGetPermitsInArrivalOrder) {
  TestScheduler scheduler;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held);
  std::vector<int> order;
  auto waiter = [&](int n) -> Awaitable<void> {
    auto permit = co_await semaphore.acquire();
    EXPECT_TRUE(permit);
    order.push_back(n);
  };
  auto w1 = scheduler.start(waiter(1));
  auto w2 = scheduler.start(waiter(2));
  scheduler.run();
  held->release();
  // release hands the single permit straight to waiter 1, so none is free for try_acquire.
  EXPECT_FALSE(semaphore.try_acquire());  // handed to the first waiter already
  scheduler.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Each waiter's permit goes back when its coroutine ends, so after both have run the single
  // permit is free again.
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(Semaphore, AbortedAcquireSwallowsNoPermit) {
  TestScheduler scheduler;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held);
  auto a = scheduler.start(semaphore.acquire());
  scheduler.run();
  a.abort();
  scheduler.run();
  ASSERT_TRUE(a.has_value());
  ASSERT_FALSE(a.value());
  EXPECT_EQ(a.value().error(), AcquireError::cancelled);
  // Because the aborted acquire left the queue, this release frees the permit instead of handing
  // it to a.
  held->release();
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquisitionsButKeepsPermitsOut) {
  TestScheduler scheduler;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held);
  auto waiting = scheduler.start(semaphore.acquire());
  scheduler.run();
  semaphore.close();
  scheduler.run();
  ASSERT_TRUE(waiting.has_value());
  ASSERT_FALSE(waiting.value());
  EXPECT_EQ(waiting.value().error(), AcquireError::closed);

  auto later = scheduler.start(semaphore.acquire());
  scheduler.run();
  ASSERT_TRUE(later.has_value());
  ASSERT_FALSE(later.value());
  EXPECT_EQ(later.value().error(), AcquireError::closed);
  // After close, try_acquire reports closed rather than no_permits, even though the only permit is
  // taken as well.
  EXPECT_EQ(test_support::error_of(semaphore.try_acquire()), TryAcquireError::closed);
  // close() leaves an outstanding permit held, and it can still be released.
  EXPECT_TRUE(held->held());
  held->release();
}

TEST(Semaphore, PermitHandedToAWaiterThatIsTornDownBeforeItRunsComesBack) {
  Semaphore semaphore(1);
  {
    TestScheduler scheduler;
    auto held = semaphore.try_acquire();
    ASSERT_TRUE(held);
    auto a = scheduler.start(semaphore.acquire());
    scheduler.run();
    held->release();
    EXPECT_EQ(semaphore.available_permits(), 0u);
  }
  // Destroying the scheduler destroys a, which gives back the permit that was handed to it.
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

}  // namespace
