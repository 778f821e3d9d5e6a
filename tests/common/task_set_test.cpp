/*
 * Tests TaskSet, which spawns awaitables on one executor and hands their outcomes back through
 * join_next. The tests run a TestScheduler by hand and use a ManualClock, so time moves only when
 * the test advances it. The cases cover the order of outcomes, shutdown and abort_all ending tasks
 * that sleep, and destruction of the set aborting what still runs. A Semaphore's permit count
 * shows that an aborted task's locals were destroyed.
 */
#include "common/async/task_set.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/async/manual_clock.h"
#include "common/async/semaphore.h"
#include "tests/common/test_scheduler.h"

namespace {

using common::async::Awaitable;
using common::async::ManualClock;
using common::async::Semaphore;
using common::async::TaskSet;
using test_support::TestScheduler;

TEST(TaskSet, JoinNextGivesOutcomesInTheOrderTasksEndThenNothing) {
  TestScheduler scheduler;
  ManualClock clock;
  TaskSet<int> set(scheduler.executor());
  auto sleeps_two = [&]() -> Awaitable<int> {
    co_await clock.sleep(std::chrono::seconds(2));
    co_return 2;
  };
  set.spawn(sleeps_two());
  auto sleeps_one = [&]() -> Awaitable<int> {
    co_await clock.sleep(std::chrono::seconds(1));
    co_return 1;
  };
  set.spawn(sleeps_one());
  // This task throws on its first step, so it ends in the first run before either sleeper, which
  // is why "panicked" is joined first.
  set.spawn([]() -> Awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  auto join_all = [&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      auto next = co_await set.join_next();
      EXPECT_TRUE(next);
      // The outer result must hold, and an empty inner optional means the set has nothing left to
      // join, which ends the loop.
      if (!*next) break;
      const auto& outcome = **next;
      if (outcome) {
        seen.push_back(std::to_string(*outcome));
      } else {
        seen.push_back(outcome.error().cancelled ? "cancelled" : "panicked");
      }
    }
    co_return seen;
  };
  auto joiner = scheduler.start(join_all());
  scheduler.run();
  // Each one-second advance wakes one sleeper, and the following run lets it end and be joined:
  // the one-second task after 1 s, the other after 2 s.
  clock.advance(std::chrono::seconds(1));
  scheduler.run();
  clock.advance(std::chrono::seconds(1));
  scheduler.run();
  ASSERT_TRUE(joiner.has_value());
  EXPECT_EQ(joiner.value(), (std::vector<std::string>{"panicked", "1", "2"}));
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, ShutdownAbortsEveryTaskWhichReleasesWhatItHolds) {
  TestScheduler scheduler;
  ManualClock clock;
  Semaphore permits(3);
  TaskSet<void> set(scheduler.executor());
  auto holds_a_permit = [&]() -> Awaitable<void> {
    auto permit = co_await permits.acquire();
    co_await clock.sleep(std::chrono::hours(1));
    co_await clock.sleep(std::chrono::hours(1));
  };
  for (int i = 0; i < 3; ++i) set.spawn(holds_a_permit());
  scheduler.run();
  // Three permits and three tasks: after the first run each task holds one permit and waits in its
  // first sleep.
  EXPECT_EQ(permits.available_permits(), 0u);
  EXPECT_EQ(clock.sleepers(), 3u);
  auto stopper = scheduler.start(set.shutdown());
  scheduler.run();
  ASSERT_TRUE(stopper.has_value());
  EXPECT_TRUE(stopper.value());
  EXPECT_TRUE(set.empty());
  // All permits back and no sleepers left show that shutdown destroyed each task's frame, which
  // released its permit and took its sleep off the clock.
  EXPECT_EQ(permits.available_permits(), 3u);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TaskSet, AnAbortedTaskJoinsAsCancelled) {
  TestScheduler scheduler;
  ManualClock clock;
  TaskSet<int> set(scheduler.executor());
  auto sleeps_long = [&]() -> Awaitable<int> {
    co_await clock.sleep(std::chrono::hours(1));
    co_await clock.sleep(std::chrono::hours(1));
    co_return 1;
  };
  set.spawn(sleeps_long());
  scheduler.run();
  set.abort_all();
  auto joined = scheduler.start(set.join_next());
  scheduler.run();
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined.value() && *joined.value());
  const auto& outcome = **joined.value();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().cancelled);
}

TEST(TaskSet, DroppingTheSetAbortsWhatStillRuns) {
  TestScheduler scheduler;
  ManualClock clock;
  Semaphore permits(1);
  auto holds_a_permit = [&]() -> Awaitable<void> {
    auto permit = co_await permits.acquire();
    co_await clock.sleep(std::chrono::hours(1));
    co_await clock.sleep(std::chrono::hours(1));
  };
  {
    TaskSet<void> set(scheduler.executor());
    set.spawn(holds_a_permit());
    scheduler.run();
    EXPECT_EQ(permits.available_permits(), 0u);
  }
  // The aborted task unwinds on the executor, so the permit count is checked only after a further
  // run.
  scheduler.run();
  EXPECT_EQ(permits.available_permits(), 1u);
}

}  // namespace
