#pragma once
// Runs one operation on a fresh single-threaded scheduler until it ends, or, for an operation
// that only a deadline or a watcher ends, until a real-time guard passes: one that never fires
// then fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/async/asio.h"

namespace test_support {

// No value when `guard` passed first; the operation is then dropped.
template <class T>
std::optional<T> run_async_within(common::async::Awaitable<T> operation,
                                  std::chrono::steady_clock::duration guard) {
  boost::asio::io_context io(1);
  std::optional<T> result;
  boost::asio::co_spawn(
      io,
      [&]() -> common::async::Awaitable<void> { result.emplace(co_await std::move(operation)); },
      boost::asio::detached);
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!result && io.run_one_until(end) > 0) {
  }
  return result;
}

// Longer than any operation of these tests takes on a busy machine, unless a deadline or a
// watcher that should have ended it never fires.
inline constexpr std::chrono::seconds kRunAsyncGuard{50};

// The operation's value; an operation still running after the guard fails the test.
template <class T>
T run_async(common::async::Awaitable<T> operation) {
  auto result = run_async_within(std::move(operation), kRunAsyncGuard);
  EXPECT_TRUE(result.has_value()) << "no end within " << kRunAsyncGuard.count() << " s";
  if (!result) throw std::runtime_error("the operation did not end");
  return std::move(*result);
}

}  // namespace test_support
