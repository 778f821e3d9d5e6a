#pragma once
// How the controller client races the parts of a request: a branch of a parallel group that
// reports "no value" when it was cancelled before it produced one, and an operation raced against
// a time limit on the core handle's clock, the one way every controller deadline is kept.

#include <chrono>
#include <optional>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "common/async/asio.h"
#include "common/async/clock.h"

namespace managed_v3::controller::detail {

// Wrapped so that a branch that was cancelled before it produced anything has no value.
template <class T>
common::async::Awaitable<std::optional<T>> optional_of(common::async::Awaitable<T> body) {
  co_return std::optional<T>(co_await std::move(body));
}

// Runs `body` until it ends or `clock` has moved on by `limit` from now; no value when the limit
// passed first. A success that was complete when the limit passed still counts. A limit beyond
// the clock's range means no limit.
template <class R>
common::async::Awaitable<std::optional<R>> within_limit(common::async::Clock& clock,
                                                        std::chrono::milliseconds limit,
                                                        common::async::Awaitable<R> body) {
  namespace asio = boost::asio;
  const auto now = clock.now();
  // Compared in whole milliseconds, so that no limit overflows on the way.
  if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(
                  common::async::Clock::Instant::max() - now)) {
    auto unlimited = optional_of(std::move(body));
    co_return co_await std::move(unlimited);
  }

  auto executor = co_await asio::this_coro::executor;
  auto sleeping = clock.sleep_until(now + limit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, optional_of(std::move(body)), asio::deferred),
      asio::co_spawn(executor, std::move(sleeping), asio::deferred));
  auto racing = group.async_wait(asio::experimental::wait_for_one(), common::async::use_awaitable);
  auto [order, body_exception, result, sleep_exception, slept] = co_await std::move(racing);
  if (result && (order[0] == 0 || result->ok())) co_return std::move(result);
  co_return std::nullopt;
}

}  // namespace managed_v3::controller::detail
