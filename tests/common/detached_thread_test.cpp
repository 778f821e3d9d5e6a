// Threads that nobody joins: each one runs its own work, also while many others start and end,
// starting one does not wait for that work, and an exception that escapes it ends the program.
#include "common/detached_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

// Threads started from eight threads at once, each one waited for before its starter starts the
// next: where the pthread library lost track of detached threads that start while others end,
// one of them never ran (or crashed on a null argument) and nothing said so. Eight starters of
// 200 threads each showed that in most runs, in a few seconds.
TEST(DetachedThread, EveryThreadRunsWhileOthersStartAndEnd) {
  constexpr int kStarters = 8;
  constexpr int kThreadsEach = 200;
  struct Starters {
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;
    int lost = 0;
  };
  auto starters = std::make_shared<Starters>();
  std::vector<std::thread> threads;
  for (int s = 0; s < kStarters; ++s) {
    threads.emplace_back([starters] {
      auto runs = std::make_shared<Runs>();
      bool all_ran = true;
      for (int i = 0; i < kThreadsEach && all_ran; ++i) {
        all_ran = common::start_detached([runs] { runs->add(); }) && runs->wait_for_count(i + 1);
      }
      {
        const std::lock_guard lock(starters->mutex);
        ++starters->ended;
        if (!all_ran) ++starters->lost;
      }
      starters->changed.notify_all();
    });
  }
  std::unique_lock lock(starters->mutex);
  if (!starters->changed.wait_for(lock, 60s, [&] { return starters->ended == kStarters; })) {
    // A start that never returns leaves a thread that cannot be joined: end here, with the
    // failure said.
    ADD_FAILURE() << "a thread start did not return within 60 s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  lock.unlock();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(starters->lost, 0) << "a thread never ran";
}

// The escaping exception ends the program the plain way, through std::terminate, which says what
// escaped; the minute is only a guard. On Windows an exception that unwinds into the system's
// thread routine would end the program too, but through the system's exception filter and
// without that message.
TEST(DetachedThreadDeathTest, AnExceptionThatEscapesTheWorkEndsTheProgram) {
  EXPECT_DEATH(
      {
        if (common::start_detached([] { throw std::runtime_error("escaped"); })) {
          std::this_thread::sleep_for(60s);
        }
      },
      "what\\(\\): +escaped");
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
