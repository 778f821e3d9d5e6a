#pragma once
// A clock that runs a whole factor slower than real time, for end-to-end runs of code that
// decides by time where only the road matters: its real-time deadlines get that factor of room
// on a loaded machine, while their exact values are tested with a manual clock. Sleeps wake when
// this clock reaches their deadline; the system time is the real one.

#include <chrono>
#include <cstdint>

#include "common/async/clock.h"

namespace test_support {

class SlowClock final : public common::async::Clock {
 public:
  explicit SlowClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}

  Instant now() const override {
    return start_ + (std::chrono::steady_clock::now() - start_) / factor_;
  }
  std::uint64_t system_time() const override { return real_.system_time(); }

  common::async::Awaitable<common::Result<void, common::async::Cancelled>> sleep_until(
      Instant deadline) override {
    return real_.sleep_until(real_instant(deadline));
  }

 private:
  // The real instant at which this clock reaches `at`; a deadline too far to scale never comes.
  Instant real_instant(Instant at) const {
    if (at <= start_) return at;
    const Duration ahead = at - start_;
    if (ahead > (Instant::max() - start_) / factor_) return Instant::max();
    return start_ + ahead * factor_;
  }

  int factor_;
  Instant start_;
  common::async::SystemClock real_;
};

}  // namespace test_support
