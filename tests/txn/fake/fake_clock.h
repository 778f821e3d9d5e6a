#pragma once
// A clock that moves only when told to: sleeping advances it by the time asked for, and every
// sleep is recorded, so budgets and polls are tested exactly and without waiting.

#include <vector>

#include "txn/sys/clock.h"

namespace txn::fake {

class FakeClock final : public sys::Clock {
 public:
  Instant now() override { return now_; }
  void sleep(Duration duration) override {
    sleeps_.push_back(duration);
    if (duration > Duration::zero()) now_ += duration;
  }

  void advance(Duration duration) { now_ += duration; }
  const std::vector<Duration>& sleeps() const { return sleeps_; }

 private:
  Instant now_{};
  std::vector<Duration> sleeps_;
};

}  // namespace txn::fake
