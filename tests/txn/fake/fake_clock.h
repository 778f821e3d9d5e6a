#pragma once
// A clock that moves only when told to: sleeping advances it by the time asked for, and every
// sleep is recorded, so budgets and polls are tested exactly and without waiting. A wait that
// never ends (sleeping 0 ms again and again, which this clock cannot outgrow) fails its test and
// is broken off by an exception, instead of spinning until the test run is killed.

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "txn/sys/clock.h"

namespace txn::fake {

class FakeClock final : public sys::Clock {
 public:
  Instant now() override { return now_; }
  // Far beyond the sleeps of any wait a test drives to its end.
  static constexpr std::size_t kRunawaySleeps = 100'000;

  void sleep(Duration duration) override {
    if (sleeps_.size() >= kRunawaySleeps) {
      ADD_FAILURE() << "fake clock: " << kRunawaySleeps
                    << " sleeps and the wait has not ended; its end condition is never met";
      throw std::runtime_error("fake clock: a wait that never ends was broken off");
    }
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
