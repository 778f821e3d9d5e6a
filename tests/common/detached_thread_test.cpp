// Threads that nobody joins: each one runs its own work, also on a busy machine, and starting
// one does not wait for that work.
#include "common/detached_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Shared with the threads, which may still touch it after the test has stopped waiting.
struct Runs {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool released = false;

  void add() {
    {
      const std::lock_guard lock(mutex);
      ++count;
    }
    changed.notify_all();
  }
  // The ten seconds only turn a thread that never runs into a failure instead of a hang.
  bool wait_for_count(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return count >= n; });
  }
};

// One spinning thread per core, for as long as it lives.
class BusyMachine {
 public:
  BusyMachine() {
    const unsigned cores = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      spinning_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyMachine() {
    stop_ = true;
    for (auto& thread : spinning_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinning_;
};

TEST(DetachedThread, EveryThreadRunsWhileEveryCoreIsBusy) {
  // Threads that start while earlier ones end, slowed by the busy cores: where the pthread
  // library lost track of detached threads, one of them never ran (or crashed on a null
  // argument) and nothing said so. One at a time, so that the thread that is lost is named.
  const BusyMachine busy;
  auto runs = std::make_shared<Runs>();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(common::start_detached([runs] { runs->add(); }));
    ASSERT_TRUE(runs->wait_for_count(i + 1)) << "thread " << i << " never ran";
  }
}

// The escaping exception ends the program the plain way; the minute is only a guard.
TEST(DetachedThreadDeathTest, AnExceptionThatEscapesTheWorkEndsTheProgram) {
  EXPECT_DEATH(
      {
        if (common::start_detached([] { throw std::runtime_error("escaped"); })) {
          std::this_thread::sleep_for(60s);
        }
      },
      "");
}

TEST(DetachedThread, StartingDoesNotWaitForTheWork) {
  auto runs = std::make_shared<Runs>();
  const auto creator = std::this_thread::get_id();
  auto on = std::make_shared<std::atomic<std::thread::id>>();
  ASSERT_TRUE(common::start_detached([runs, on] {
    on->store(std::this_thread::get_id());
    std::unique_lock lock(runs->mutex);
    // Bounded, so that a start that waited for the work fails the test instead of hanging it.
    runs->changed.wait_for(lock, 60s, [&] { return runs->released; });
    ++runs->count;
    lock.unlock();
    runs->changed.notify_all();
  }));
  {
    const std::lock_guard lock(runs->mutex);
    EXPECT_EQ(runs->count, 0);
    runs->released = true;
  }
  runs->changed.notify_all();
  ASSERT_TRUE(runs->wait_for_count(1));
  EXPECT_NE(on->load(), creator);
}

}  // namespace
