#pragma once
// The time budget that a caller threads through a series of file operations that may meet a
// file held open by another process. A budgeted operation notes the budget B it was given and
// its start on the monotonic clock, makes an attempt, and after each failed attempt with a
// transient Windows error (5, 32, 33, 1224) sleeps for the smaller of what is left and 100 ms
// and tries again while anything is left. On every return it overwrites the budget with B minus
// its own elapsed time, floored at zero, so the series as a whole cannot outlast the budget. A
// budget of zero allows exactly one attempt. Exhausting the budget returns the last attempt's
// error with its code.

#include <algorithm>
#include <chrono>

#include "common/io_error.h"
#include "txn/sys/clock.h"
#include "txn/sys/win32_error.h"

namespace txn::fs {

using TimeBudget = std::chrono::nanoseconds;

// The longest sleep between two attempts.
inline constexpr TimeBudget kRetryPause = std::chrono::milliseconds(100);

// What is left of `given` after `elapsed`, never below zero.
inline TimeBudget remaining_budget(TimeBudget given, sys::Clock::Duration elapsed) {
  const TimeBudget used = std::chrono::duration_cast<TimeBudget>(elapsed);
  return used >= given ? TimeBudget::zero() : given - used;
}

// Runs `attempt` (returning a common::IoResult) under the budget rule above.
template <class Attempt>
auto retry_within_budget(sys::Clock& clock, TimeBudget& budget, Attempt&& attempt)
    -> decltype(attempt()) {
  const sys::Clock::Instant start = clock.now();
  const TimeBudget given = budget;
  for (;;) {
    auto result = attempt();
    const TimeBudget left = remaining_budget(given, clock.now() - start);
    if (!result.ok()) {
      const auto code = sys::win32_code(result.error());
      if (code && sys::is_transient(*code) && left > TimeBudget::zero()) {
        clock.sleep(std::min(left, kRetryPause));
        continue;
      }
    }
    budget = left;
    return result;
  }
}

}  // namespace txn::fs
