#pragma once
// Runs one operation on a fresh single-threaded scheduler until it ends.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "common/async/asio.h"

namespace test_support {

template <class T>
T run_async(common::async::Awaitable<T> operation) {
  boost::asio::io_context io(1);
  std::optional<T> result;
  boost::asio::co_spawn(
      io,
      [&]() -> common::async::Awaitable<void> { result.emplace(co_await std::move(operation)); },
      boost::asio::detached);
  while (!result && io.run_one() > 0) {
  }
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

}  // namespace test_support
