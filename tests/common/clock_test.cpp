/*
 * Tests ManualClock, whose time moves only through advance(), and the system-time reading of
 * SystemClock. sleep() tasks end with a true value at their deadline and a false one when aborted,
 * and sleepers() counts the sleeps still pending.
 */
#include "common/async/clock.h"

#include <gtest/gtest.h>

#include "common/async/manual_clock.h"
#include "tests/common/test_scheduler.h"

namespace {

using common::async::ManualClock;
using common::async::SystemClock;
using test_support::TestScheduler;
using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeOnlyWhenTheirDeadlineIsReached) {
  TestScheduler scheduler;
  ManualClock clock;
  auto short_sleep = scheduler.start(clock.sleep(1s));
  auto long_sleep = scheduler.start(clock.sleep(3s));
  scheduler.run();
  EXPECT_EQ(clock.sleepers(), 2u);
  // 999 ms is 1 ms short of the 1 s deadline, so nothing wakes; the next 1 ms reaches it exactly.
  clock.advance(999ms);
  scheduler.run();
  EXPECT_FALSE(short_sleep.ended());
  clock.advance(1ms);
  scheduler.run();
  EXPECT_TRUE(short_sleep.has_value() && short_sleep.value());
  EXPECT_FALSE(long_sleep.ended());
  long_sleep.abort();
  scheduler.run();
  ASSERT_TRUE(long_sleep.has_value());
  EXPECT_FALSE(long_sleep.value());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, SystemTimeMovesWithTheClockAndOnItsOwn) {
  ManualClock clock;
  auto start = clock.system_time();
  clock.advance(2s);
  // system_time counts 100 ns units: 2 s is 20,000,000 of them, and shifting back 1000 ms leaves
  // 10,000,000 above the start.
  EXPECT_EQ(clock.system_time(), start + 20000000u);
  clock.shift_system_time(-1000ms);
  EXPECT_EQ(clock.system_time(), start + 10000000u);
}

TEST(SystemClock, SystemTimeIsOnTheFileTimeScale) {
  SystemClock clock;
  // 2020-01-01 as a FILETIME count.
  EXPECT_GT(clock.system_time(), 132223104000000000ULL);
}

}  // namespace
