#pragma once
// A level-triggered event for tasks on one scheduler: once set, every current and later wait
// returns at once. A wait honours Asio cancellation (it then returns false).

#include <chrono>

#include "common/async/asio.h"

namespace common::async {

class Event {
 public:
  explicit Event(const Executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() {
    if (set_) return;
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }

  // Waits until the event is set; false when the wait was cancelled first.
  Awaitable<bool> wait() {
    while (!set_) {
      co_await timer_.async_wait(as_tuple_awaitable);
      if (set_) break;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
    co_return true;
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace common::async
