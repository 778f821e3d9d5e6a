// The thread runner of blocking jobs: results come back to the scheduler, abandoned jobs keep
// their thread and drop their result there, and tearing the run time down never waits.
#include "managed_v3/client/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/async/select.h"

namespace managed_v3::client {
namespace {

using namespace std::chrono_literals;
namespace asio = common::async::asio;

// A gate that blocking jobs wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Counts its destructions and remembers the thread of the last one.
struct Tracked {
  explicit Tracked(std::atomic<int>* destroyed, std::atomic<std::thread::id>* on)
      : destroyed_(destroyed), on_(on) {}
  Tracked(Tracked&& other) noexcept
      : destroyed_(std::exchange(other.destroyed_, nullptr)), on_(other.on_) {}
  Tracked& operator=(Tracked&& other) noexcept {
    std::swap(destroyed_, other.destroyed_);
    on_ = other.on_;
    return *this;
  }
  ~Tracked() {
    if (destroyed_ == nullptr) return;
    on_->store(std::this_thread::get_id());
    destroyed_->fetch_add(1);
  }
  std::atomic<int>* destroyed_;
  std::atomic<std::thread::id>* on_;
};

template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadBlockingRunner, DeliversTheJobsValueOnTheScheduler) {
  asio::io_context io(1);
  ThreadBlockingRunner runner(io, 4);
  std::optional<std::optional<int>> out;
  std::thread::id job_thread;
  asio::co_spawn(
      io,
      [&]() -> common::async::Awaitable<void> {
        std::function<int()> work = [&job_thread] {
          job_thread = std::this_thread::get_id();
          return 41 + 1;
        };
        auto running = run_blocking<int>(runner, std::move(work));
        out = co_await std::move(running);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 42);
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_TRUE(eventually([&] { return runner.busy_threads() == 0; }));
}

TEST(ThreadBlockingRunner, AJobThatThrowsEndsWithoutAValue) {
  asio::io_context io(1);
  ThreadBlockingRunner runner(io, 4);
  std::optional<std::optional<int>> out;
  asio::co_spawn(
      io,
      [&]() -> common::async::Awaitable<void> {
        std::function<int()> work = []() -> int { throw std::runtime_error("no"); };
        auto running = run_blocking<int>(runner, std::move(work));
        out = co_await std::move(running);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
}

TEST(ThreadBlockingRunner, AnAbandonedJobOutlivesTheRunTimeAndDropsItsResultOnItsThread) {
  Gate gate;
  std::atomic<int> destroyed{0};
  std::atomic<std::thread::id> destroyed_on{};
  std::size_t busy_after_teardown = 0;
  {
    auto io = std::make_unique<asio::io_context>(1);
    auto runner = std::make_unique<ThreadBlockingRunner>(*io, 4);
    std::optional<std::size_t> winner;
    asio::co_spawn(
        *io,
        [&]() -> common::async::Awaitable<void> {
          std::function<Tracked()> work = [&] {
            gate.wait();
            return Tracked(&destroyed, &destroyed_on);
          };
          auto running = run_blocking<Tracked>(*runner, std::move(work));
          asio::steady_timer limit(co_await asio::this_coro::executor, 20ms);
          auto expiry = limit.async_wait(common::async::use_awaitable);
          auto racing = common::async::select(std::move(running), std::move(expiry));
          auto raced = co_await std::move(racing);
          if (raced) winner = raced->index();
        },
        asio::detached);
    io->run();
    ASSERT_EQ(winner, 1u);
    // The run time goes away while the job is still inside its call: nothing waits for it.
    runner.reset();
    io.reset();
    busy_after_teardown = 1;
  }
  EXPECT_EQ(busy_after_teardown, 1u);
  EXPECT_EQ(destroyed.load(), 0);
  gate.open();
  ASSERT_TRUE(eventually([&] { return destroyed.load() == 1; }));
  EXPECT_NE(destroyed_on.load(), std::this_thread::get_id());
}

TEST(ThreadBlockingRunner, NoMoreThanTheThreadLimitRunAtOnce) {
  Gate gate;
  asio::io_context io(1);
  ThreadBlockingRunner runner(io, 2);
  int finished = 0;
  int refused = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> common::async::Awaitable<void> {
          auto running = runner.run([&gate] { gate.wait(); });
          if (co_await std::move(running)) {
            ++finished;
          } else {
            ++refused;
          }
        },
        asio::detached);
  }
  // The first two start; the third is refused at once.
  while (refused == 0) io.run_one();
  EXPECT_EQ(runner.busy_threads(), 2u);
  gate.open();
  io.run();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace managed_v3::client
