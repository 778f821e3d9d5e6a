/*
 * Exercises AsyncLock and AsyncMutex<T> on a TestScheduler. try_lock returns a guard, or nothing
 * while the lock is held; lock() is awaited and yields a guard; a guard releases through unlock()
 * or when it is destroyed. The tests pin down four rules: unlock hands the lock straight to the
 * oldest waiter, an aborted waiter leaves the queue, a holder's task that unwinds releases the
 * lock, and a lock handed to a task that is destroyed before it runs is passed on.
 */
#include "common/async/async_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/async/manual_clock.h"
#include "tests/common/test_scheduler.h"

namespace {

using common::async::AsyncLock;
using common::async::AsyncMutex;
using common::async::Awaitable;
using common::async::ManualClock;
using test_support::TestScheduler;

TEST(AsyncLock, TryLockSucceedsOnlyWhileFree) {
  AsyncLock lock;
  auto first = lock.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(lock.is_locked());
  // A second try_lock while the first guard lives yields an empty result and does not wait.
  EXPECT_FALSE(lock.try_lock());
  first->unlock();
  EXPECT_FALSE(lock.is_locked());
  EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncLock, WaitersAreServedInArrivalOrderAndTryLockNeverOvertakes) {
  TestScheduler scheduler;
  AsyncLock lock;
  std::vector<std::string> order;
  auto holder = lock.try_lock();
  ASSERT_TRUE(holder);
  auto waiter = [&](std::string name) -> Awaitable<void> {
    auto guard = co_await lock.lock();
    EXPECT_TRUE(guard);
    order.push_back(name);
  };
  auto a = scheduler.start(waiter("a"));
  auto b = scheduler.start(waiter("b"));
  auto c = scheduler.start(waiter("c"));
  // Each waiter runs up to its co_await and queues behind holder, so nothing has been appended
  // yet.
  scheduler.run();
  EXPECT_TRUE(order.empty());

  holder->unlock();
  // The lock now belongs to the first waiter even before it runs.
  EXPECT_TRUE(lock.is_locked());
  // try_lock cannot take the lock that is already reserved for "a", so a queued waiter is never
  // overtaken.
  EXPECT_FALSE(lock.try_lock());
  scheduler.run();
  // Each waiter's guard is destroyed when its coroutine ends, and that hands the lock on: to a,
  // then b, then c, and finally to nobody.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(lock.is_locked());
  EXPECT_TRUE(a.ended() && b.ended() && c.ended());
}

TEST(AsyncLock, AbortedWaiterLeavesTheQueueWithoutTakingTheLock) {
  TestScheduler scheduler;
  AsyncLock lock;
  auto holder = lock.try_lock();
  ASSERT_TRUE(holder);
  // The task's value is the lock result itself, which is empty when the wait is cancelled.
  auto a = scheduler.start(lock.lock());
  auto b = scheduler.start(lock.lock());
  scheduler.run();
  // Aborting a while it is queued must remove it, so that the later unlock skips it and serves b.
  a.abort();
  scheduler.run();
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a.value());  // cancelled

  holder->unlock();
  scheduler.run();
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b.value());
  EXPECT_TRUE(lock.is_locked());
  b.value()->unlock();
  EXPECT_FALSE(lock.is_locked());
}

TEST(AsyncLock, AbortingATaskThatHoldsTheGuardAcrossAWaitReleasesIt) {
  TestScheduler scheduler;
  ManualClock clock;
  AsyncLock lock;
  auto holds_the_lock = [&]() -> Awaitable<void> {
    auto guard = co_await lock.lock();
    // The guard lives across this suspension, so only the unwinding of the coroutine frame can
    // release it.
    co_await clock.sleep(std::chrono::hours(1));
    co_await clock.sleep(std::chrono::hours(1));  // an aborted task unwinds here at the latest
  };
  auto task = scheduler.start(holds_the_lock());
  scheduler.run();
  EXPECT_TRUE(lock.is_locked());
  task.abort();
  scheduler.run();
  EXPECT_TRUE(task.ended());
  EXPECT_FALSE(lock.is_locked());
}

TEST(AsyncLock, LockHandedToAWaiterThatIsTornDownBeforeItRunsIsPassedOn) {
  AsyncLock lock;
  {
    TestScheduler scheduler;
    auto holder = lock.try_lock();
    ASSERT_TRUE(holder);
    auto a = scheduler.start(lock.lock());
    scheduler.run();
    holder->unlock();  // handed to a, which never gets to run
    EXPECT_TRUE(lock.is_locked());
  }
  // Destroying the scheduler destroys task a together with the lock it was handed but never took;
  // with no other waiter, the lock ends up free.
  EXPECT_FALSE(lock.is_locked());
}

TEST(AsyncMutex, GuardGivesTheValue) {
  TestScheduler scheduler;
  AsyncMutex<int> mutex(41);
  auto increments = [&]() -> Awaitable<int> {
    auto guard = co_await mutex.lock();
    ++**guard;
    // **guard reaches the guarded int: 41 becomes 42, which the task returns and which the later
    // try_lock still sees.
    co_return **guard;
  };
  auto task = scheduler.start(increments());
  scheduler.run();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task.value(), 42);
  EXPECT_FALSE(mutex.is_locked());
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 42);
  EXPECT_FALSE(mutex.try_lock());
}

}  // namespace
