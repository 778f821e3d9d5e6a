#include "common/async/runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using common::async::Awaitable;
using common::async::Runtime;

// Work handed to the pool, with shared state captured by the work and by the caller, as the
// generation preparation does: many rounds so that a release racing the caller shows.
TEST(RuntimeBlocking, WorkRunsOnThePoolAndItsCapturesAreReleasedSafely) {
  Runtime runtime;
  const auto scheduler_thread = std::this_thread::get_id();
  auto outcome = runtime.block_on([&]() -> Awaitable<int> {
    int done = 0;
    for (int i = 0; i < 200; ++i) {
      auto shared = std::make_shared<std::optional<std::string>>();
      std::thread::id ran_on;
      std::function<void()> work = [shared, i, &ran_on] {
        ran_on = std::this_thread::get_id();
        shared->emplace(std::string(100, static_cast<char>('a' + i % 26)));
      };
      co_await runtime.run_blocking(std::move(work));
      EXPECT_NE(ran_on, scheduler_thread);
      EXPECT_EQ(std::this_thread::get_id(), scheduler_thread);
      if (*shared) ++done;
    }
    co_return done;
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 200);
}

TEST(RuntimeBlocking, AValueComesBackAndAnExceptionIsRethrown) {
  Runtime runtime;
  auto outcome = runtime.block_on([&]() -> Awaitable<std::string> {
    auto value = co_await runtime.run_blocking([] { return std::string("from the pool"); });
    try {
      co_await runtime.run_blocking([]() -> int { throw std::runtime_error("failed"); });
    } catch (const std::runtime_error& e) {
      value += std::string(", ") + e.what();
    }
    co_return value;
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "from the pool, failed");
}

}  // namespace
