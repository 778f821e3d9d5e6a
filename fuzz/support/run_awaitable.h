#pragma once
// Runs one coroutine to its end on a fresh single-threaded scheduler.

#include <optional>
#include <utility>

#include "common/async/asio.h"

namespace fuzz {

template <class T, class Make>
std::optional<T> run_awaitable(common::async::asio::io_context& context, Make make) {
  std::optional<T> out;
  common::async::asio::co_spawn(
      context, [&]() -> common::async::Awaitable<void> { out.emplace(co_await make()); },
      common::async::asio::detached);
  context.run();
  return out;
}

}  // namespace fuzz
