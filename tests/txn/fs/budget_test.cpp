/*
 * Drives the budgeted open and delete calls and retry_within_budget against the fake clock. A
 * transient failure is retried after a sleep of at most 100ms, cut down to whatever time is left.
 * The budget is passed by reference and reduced in place, so one value threads through a series of
 * calls. Non-transient codes return at once, and a spent budget still allows one attempt.
 */
#include "txn/fs/budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/txn/fake/fake_system.h"
#include "tests/txn/fs/fs_test_support.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/sys/win32_error.h"

namespace txn::fs {
namespace {

using namespace std::chrono_literals;
using fake::FsOp;
using test::code_of;

std::vector<sys::Clock::Duration> durations(std::initializer_list<std::chrono::milliseconds> ms) {
  return {ms.begin(), ms.end()};
}

class BudgetTest : public ::testing::Test {
 protected:
  BudgetTest() {
    fake.files.add_directories(u"C:\\Root\\Dir");
    fake.files.add_file(u"C:\\Root\\f");
  }

  fake::FakeSystem fake;
  sys::System system = fake.system();
};

TEST_F(BudgetTest, OpensForDeleteRetryTransientErrorsWithinTheBudget) {
  struct Case {
    const char* name;
    std::uint32_t code;
    int times;
    TimeBudget budget;
    std::uint32_t expected_code;
    std::vector<sys::Clock::Duration> sleeps;
    TimeBudget left;
  };
  // Worked case: 250ms against a lasting lock sleeps 100, 100, then the 50 that remains, and the
  // fourth attempt fails with 0 left; a negative budget is clamped to 0 and gets one attempt.
  const Case cases[] = {
      {"zero budget: one attempt", 32, fake::kAlways, 0ms, 32, {}, 0ms},
      {"locked for good", 32, fake::kAlways, 250ms, 32, durations({100ms, 100ms, 50ms}), 0ms},
      {"cleared after two attempts", 33, 2, 1s, 0, durations({100ms, 100ms}), 800ms},
      {"access denied is transient", 5, 1, 1s, 0, durations({100ms}), 900ms},
      {"a mapped file is transient", 1224, 1, 1s, 0, durations({100ms}), 900ms},
      {"not found is not retried", 2, fake::kAlways, 1s, 2, {}, 1s},
      {"invalid parameter is not retried", 87, fake::kAlways, 1s, 87, {}, 1s},
      {"a budget below zero counts as zero", 32, fake::kAlways, -5ms, 32, {}, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FakeSystem per case, so scripted failures and recorded sleeps do not carry over
    // between cases.
    fake::FakeSystem local;
    local.files.add_file(u"C:\\f");
    local.files.fail(FsOp::create_file, u"C:\\f", c.code, c.times);
    sys::System s = local.system();
    TimeBudget budget = c.budget;
    auto handle = open_file_for_delete(s, budget, u"C:\\f");
    EXPECT_EQ(code_of(handle), c.expected_code);
    EXPECT_EQ(local.clock.sleeps(), c.sleeps);
    EXPECT_EQ(budget, c.left);
  }
}

TEST_F(BudgetTest, TheRemainderIsMeasuredFromTheStartIncludingTheAttempts) {
  TimeBudget budget = 250ms;
  int attempts = 0;
  // Each attempt advances the clock 30ms. After the first, 220ms is left, so the sleep is 100.
  // After the second, at 160ms, 90 is left, so the sleep is 90. The third attempt ends past 250ms
  // and the budget clamps to 0.
  auto result = retry_within_budget(fake.clock, budget, [&]() -> common::IoResult<int> {
    ++attempts;
    fake.clock.advance(30ms);
    return common::fail(sys::win32_error(sys::kErrorSharingViolation));
  });
  EXPECT_EQ(code_of(result), 32u);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(fake.clock.sleeps(), durations({100ms, 90ms}));
  EXPECT_EQ(budget, 0ms);
}

TEST_F(BudgetTest, OneBudgetThreadsThroughASeriesOfCalls) {
  // Three sharing failures on the folder cost three 100ms sleeps, taking 1s down to 700ms.
  fake.files.fail(FsOp::create_file, u"C:\\Root\\Dir", 32, 3);
  fake.files.fail(FsOp::set_disposition, u"C:\\Root\\f", 32, 2);
  TimeBudget budget = 1s;
  auto folder = open_directory_for_delete(system, budget, u"C:\\Root\\Dir");
  ASSERT_TRUE(folder);
  folder->reset();
  EXPECT_EQ(budget, 700ms);
  EXPECT_EQ(fake.files.calls().back().flags,
            sys::kDelete | sys::kSynchronize | sys::kFileReadAttributes | sys::kFileReadData);

  auto file = open_file_for_delete(system, budget, u"C:\\Root\\f");
  ASSERT_TRUE(file);
  ASSERT_TRUE(delete_by_handle_with_budget(system, budget, *file));
  // Two failed set_disposition attempts cost two more sleeps, from 700ms to 500ms.
  EXPECT_EQ(budget, 500ms);
  EXPECT_FALSE(fake.files.exists(u"C:\\Root\\f"));
  EXPECT_EQ(fake.files.calls().back().flags, 0x13u);

  // Once the budget is used up, a locked entry gets exactly one more attempt.
  budget = 0ms;
  auto held = fake.files.hold(u"C:\\Root\\Dir", sys::kShareRead);
  EXPECT_EQ(code_of(open_directory_for_delete(system, budget, u"C:\\Root\\Dir")), 32u);
  // With the budget at zero no sleep is added: the count stays at the five from above.
  EXPECT_EQ(fake.clock.sleeps().size(), 5u);
}

TEST_F(BudgetTest, DeleteByHandleMakesOneAttempt) {
  auto file = fake.files.hold(u"C:\\Root\\f", sys::kShareAll);
  TimeBudget budget = 1s;
  auto opened = open_file_for_delete(system, budget, u"C:\\Root\\f");
  ASSERT_TRUE(opened);
  fake.files.fail(FsOp::set_disposition, u"C:\\Root\\f", 32, 1);
  // delete_by_handle gets only the file system and no clock, so the failure comes back at once
  // with no sleep.
  EXPECT_EQ(code_of(delete_by_handle(fake.files, *opened)), 32u);
  EXPECT_TRUE(fake.clock.sleeps().empty());
  ASSERT_TRUE(delete_by_handle(fake.files, *opened));
}

}  // namespace
}  // namespace txn::fs
