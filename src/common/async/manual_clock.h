#pragma once
// A clock that moves only when told to: for tests of code that sleeps and decides by time. A
// sleeper wakes when advance() carries the monotonic time to its deadline; the scheduler must then
// run for the sleeper to resume. The system time moves with advance() and can also be set on its
// own (a clock changed by the user). Single-threaded.

#include <cstddef>
#include <memory>

#include "common/async/clock.h"
#include "common/async/wait_list.h"

namespace common::async {

class ManualClock final : public Clock {
  static constexpr int kDue = 1;

  struct State {
    Instant now = Instant{} + std::chrono::hours(24);
    std::uint64_t system_time = kUnixEpochAsFileTime + 17000000000000000ULL;
    std::size_t sleepers = 0;
    detail::WaitList waiters;
  };

 public:
  ManualClock() : state_(std::make_shared<State>()) {}

  Instant now() const override { return state_->now; }
  std::uint64_t system_time() const override { return state_->system_time; }

  // Moves both clocks forward and wakes every sleeper whose deadline has come.
  void advance(Duration by) {
    state_->now += by;
    state_->system_time += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(by)
            .count());
    auto now = state_->now.time_since_epoch().count();
    state_->waiters.wake_if([now](const detail::WaitNode& node) { return node.key <= now; }, kDue);
  }
  // Moves the system time alone, as when the user changes the system clock.
  void shift_system_time(std::chrono::milliseconds by) {
    state_->system_time += static_cast<std::uint64_t>(by.count() * 10000);
  }
  void set_system_time(std::uint64_t file_time) { state_->system_time = file_time; }

  // Tasks currently sleeping on this clock.
  std::size_t sleepers() const { return state_->sleepers; }

  Awaitable<Result<void, Cancelled>> sleep_until(Instant deadline) override {
    return sleep_state(state_, deadline);
  }

 private:
  static Awaitable<Result<void, Cancelled>> sleep_state(std::shared_ptr<State> state,
                                                        Instant deadline) {
    if (deadline <= state->now) co_return Result<void, Cancelled>{};
    detail::WaitNode node(co_await asio::this_coro::executor);
    node.key = deadline.time_since_epoch().count();
    state->waiters.push_back(node);
    struct Counted {
      explicit Counted(std::size_t& n) : count(n) { ++count; }
      ~Counted() { --count; }
      std::size_t& count;
    } counted(state->sleepers);
    if (!co_await node.wait()) co_return fail(Cancelled{});
    co_return Result<void, Cancelled>{};
  }

  std::shared_ptr<State> state_;
};

}  // namespace common::async
