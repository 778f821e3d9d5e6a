#pragma once
// Time for the installer's transaction thread: a monotonic clock for budgets and deadlines, and
// a blocking sleep. Injected, so that tests run every retry and poll on a fake clock.

#include <chrono>

namespace txn::sys {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Blocks the calling thread for the duration (nothing for a duration of zero or less).
  virtual void sleep(Duration duration) = 0;
};

// The process's steady clock and a real sleep.
class SteadyClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(Duration duration) override;
};

}  // namespace txn::sys
