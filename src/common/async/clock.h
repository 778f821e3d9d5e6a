#pragma once
// The time source of code that decides by time: a monotonic clock for deadlines and sleeps, and
// the system time for wall-clock deadlines. Injected, so that tests drive time by hand.

#include <chrono>
#include <cstdint>

#include "common/async/asio.h"
#include "common/async/wait_list.h"
#include "common/result.h"

namespace common::async {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual Instant now() const = 0;
  // The system time as a count of 100-ns intervals since 1601-01-01 UTC (the FILETIME scale).
  virtual std::uint64_t system_time() const = 0;
  // Suspends the calling task until the monotonic clock reaches deadline.
  virtual Awaitable<Result<void, Cancelled>> sleep_until(Instant deadline) = 0;

  Awaitable<Result<void, Cancelled>> sleep(Duration duration) {
    return sleep_until(now() + duration);
  }
};

// 100-ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// The process's real clocks: steady_clock, and the system clock converted to the FILETIME scale.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  std::uint64_t system_time() const override {
    auto since_unix =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A system clock set before 1601 reads as the start of the scale.
    if (since_unix < 0 && static_cast<std::uint64_t>(-since_unix) > kUnixEpochAsFileTime) return 0;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(kUnixEpochAsFileTime) + since_unix);
  }

  Awaitable<Result<void, Cancelled>> sleep_until(Instant deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [error] = co_await timer.async_wait(as_tuple_awaitable);
    if (error) co_return fail(Cancelled{});
    co_return Result<void, Cancelled>{};
  }
};

}  // namespace common::async
