#pragma once
// A fixture for controller operations: a scripted core on loopback, a fake core process whose
// TCP table shows the scripted core's connections as its own, a handle with given names, and the
// handle's manual clock. Real loopback I/O completes by itself while the clock moves only when the
// test moves it, so a test can stop time just before a limit and prove that nothing ended early.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/async/manual_clock.h"
#include "fake_core_process_view.h"
#include "managed_v3/controller/core_handle.h"
#include "scripted_core.h"
#include "tests/common/test_scheduler.h"

namespace managed_v3::controller::testing {

class CoreFixture : public ::testing::Test {
 protected:
  using Instant = common::async::Clock::Instant;
  using Duration = common::async::Clock::Duration;

  // Far longer than loopback I/O takes on any machine: a wait for an event that has not come by
  // then fails the test, so a deadline or watcher that never fires cannot hang it.
  static constexpr std::chrono::seconds kHangGuard{5};

  void SetUp() override {
    process_->table = [this]() -> common::IoResult<std::vector<TcpRow>> {
      return core_.rows(process_->pid);
    };
  }

  std::shared_ptr<const CoreHandle> make_handle(std::uint16_t port,
                                                std::vector<std::string> names) {
    auto made =
        CoreHandle::create(port, process_, std::string(64, 'e'), flag_, std::move(names), clock_);
    EXPECT_TRUE(made.ok());
    return made.ok() ? *made : nullptr;
  }

  const CoreHandle& handle(std::vector<std::string> names = {"alpha", "beta", "gamma"}) {
    handle_ = make_handle(core_.port(), std::move(names));
    // Thrown, not dereferenced: gtest fails the test with the message and goes on.
    if (!handle_) throw std::runtime_error("no core handle");
    return *handle_;
  }

  template <class T>
  test_support::Started<T> start(common::async::Awaitable<T> operation) {
    return scheduler_.start(std::move(operation));
  }

  // Runs one operation to its end. Operations that are not about time need none; should a look at
  // the table miss all the same, the clock moves on 1 ms for each 1 ms that nothing was ready, but
  // never past the ownership check's window (300 ms): an operation that only ends by waiting out
  // one of its limits fails the test, even when it then fails as the test expects.
  template <class T>
  T run(common::async::Awaitable<T> operation) {
    auto started = start(std::move(operation));
    auto& io = scheduler_.context();
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    const Instant latest = clock_->now() + std::chrono::milliseconds(300);
    while (!started.ended() && std::chrono::steady_clock::now() < guard) {
      io.restart();
      if (io.run_one_for(std::chrono::milliseconds(1)) == 0 && clock_->now() < latest)
        clock_->advance(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(started.has_value()) << "the operation did not end without waiting out a limit";
    if (!started.has_value()) throw std::runtime_error("the operation did not end");
    return std::move(started.value());
  }

  // Runs the scheduler, the clock standing still, until done() holds; false when the hang guard
  // passed first.
  template <class Done>
  bool run_until(Done done) {
    auto& io = scheduler_.context();
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= guard) return false;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Moves the clock on and runs what that made ready, and what that made ready in turn.
  void advance(Duration by) {
    clock_->advance(by);
    scheduler_.run();
  }

  // Proves that `operation` ends when the clock reaches `from + limit`: not ended 1 ms before,
  // ended then. Real I/O may complete meanwhile; only the clock is held.
  template <class T>
  void expect_ends_at(const test_support::Started<T>& operation, Instant from, Duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    ASSERT_LT(clock_->now(), from + limit - std::chrono::milliseconds(1))
        << "the clock is already past " << ms << " ms";
    advance(from + limit - std::chrono::milliseconds(1) - clock_->now());
    EXPECT_FALSE(operation.ended()) << "ended before " << ms << " ms";
    advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(run_until([&] { return operation.ended(); })) << "still running at " << ms << " ms";
  }

  test_support::TestScheduler scheduler_;
  ScriptedCore core_{scheduler_.context()};
  std::shared_ptr<common::async::ManualClock> clock_ =
      std::make_shared<common::async::ManualClock>();
  std::shared_ptr<FakeCoreProcessView> process_ = std::make_shared<FakeCoreProcessView>();
  GenerationFlag flag_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<const CoreHandle> handle_;
};

template <class T>
std::string text_of(const common::IoResult<T>& r) {
  return r.ok() ? "ok" : r.error().text;
}

}  // namespace managed_v3::controller::testing
