#include "common/async/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::async::Awaitable;
using common::async::Runtime;

// Counts every object made and every object destroyed, copies and moves included.
struct Counts {
  std::atomic<int> made{0};
  std::atomic<int> destroyed{0};
};

class Counted {
 public:
  explicit Counted(Counts& counts) : counts_(&counts) { ++counts_->made; }
  Counted(const Counted& other) : counts_(other.counts_) { ++counts_->made; }
  Counted(Counted&& other) noexcept : counts_(other.counts_) { ++counts_->made; }
  ~Counted() { ++counts_->destroyed; }

 private:
  Counts* counts_;
};

// The work handed to the pool owns heap data, as a generation's preparation does (a copy of the
// specification, shared handles). Each of its objects must be destroyed exactly once: a closure
// destroyed twice frees that data twice.
TEST(RuntimeRunBlocking, WorkRunsOnThePoolAndEachOfItsObjectsIsDestroyedOnce) {
  Counts counts;
  {
    Runtime runtime;
    const auto scheduler_thread = std::this_thread::get_id();
    auto body = [&]() -> Awaitable<int> {
      int sum = 0;
      for (int i = 0; i < 200; ++i) {
        auto outcome = std::make_shared<int>(0);
        std::vector<std::string> owned(20, std::string(40, 'x'));
        std::function<void()> work = [owned = std::move(owned), outcome, counted = Counted(counts),
                                      scheduler_thread] {
          *outcome = std::this_thread::get_id() == scheduler_thread ? -1000 : int(owned.size());
        };
        co_await runtime.run_blocking(std::move(work));
        sum += *outcome;
      }
      co_return sum;
    };
    const auto sum = runtime.block_on(body());
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(*sum, 200 * 20);
  }
  EXPECT_EQ(counts.made.load(), counts.destroyed.load());
}

TEST(RuntimeRunBlocking, ValueOfTheWorkComesBack) {
  Runtime runtime;
  auto body = [&]() -> Awaitable<std::string> {
    std::string text(100, 'y');
    auto work = [text]() { return text + "z"; };
    co_return co_await runtime.run_blocking(std::move(work));
  };
  const auto result = runtime.block_on(body());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, std::string(100, 'y') + "z");
}

}  // namespace
