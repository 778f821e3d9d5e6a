// The run time's pool for blocking work: the work's captured state lives until it has run, its
// value comes back to the scheduler thread, and its exception reaches the caller.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.h"

namespace {

using common::async::Awaitable;
using common::async::Runtime;

TEST(RunBlocking, WorkWithCapturedStateRunsOnThePoolAndReturnsItsValue) {
  Runtime run_time;
  const auto scheduler_thread = std::this_thread::get_id();
  for (int round = 0; round < 50; ++round) {
    auto outcome = run_time.block_on([&]() -> Awaitable<std::size_t> {
      std::vector<std::string> lines(16, std::string(64, 'x'));
      std::thread::id worker;
      auto work = [lines, &worker] {
        worker = std::this_thread::get_id();
        std::size_t sum = 0;
        for (const auto& line : lines) sum += line.size();
        return sum;
      };
      const std::size_t total = co_await run_time.run_blocking(std::move(work));
      EXPECT_NE(worker, scheduler_thread);
      EXPECT_EQ(std::this_thread::get_id(), scheduler_thread);
      co_return total;
    }());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 16u * 64u);
  }
}

TEST(RunBlocking, AnExceptionOfTheWorkReachesTheCaller) {
  Runtime run_time;
  auto outcome = run_time.block_on([&]() -> Awaitable<bool> {
    try {
      co_await run_time.run_blocking([] { throw std::runtime_error("blocking work failed"); });
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  }());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
}

}  // namespace
