#pragma once
// The single-threaded run time: one scheduler thread (the caller's) for every task, and a small
// pool of threads for blocking work.

#include <memory>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "common/async/task.h"

namespace common::async {

class Runtime {
 public:
  explicit Runtime(std::size_t blocking_threads = 4) : io_(1), blocking_(blocking_threads) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shutdown(); }

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }

  // Runs body on the current thread until it completes and returns its outcome.
  template <class T>
  Result<std::conditional_t<std::is_void_v<T>, std::monostate, T>, JoinError> block_on(
      Awaitable<T> body) {
    auto task = Task<T>::spawn(executor(), std::move(body), "main");
    using Out = Result<std::conditional_t<std::is_void_v<T>, std::monostate, T>, JoinError>;
    std::optional<Out> out;
    asio::co_spawn(
        executor(), [&]() -> Awaitable<void> { out.emplace(co_await task.join()); },
        asio::detached);
    io_.restart();
    while (!out && io_.run_one() > 0) {
    }
    if (!out) return fail(JoinError{false, "main (scheduler stopped)"});
    return std::move(*out);
  }

  // Runs fn on the blocking pool and resumes the caller on the scheduler with its result.
  template <class Fn>
  auto run_blocking(Fn fn) -> Awaitable<decltype(fn())> {
    auto on_pool = asio::co_spawn(blocking_.get_executor(), call(std::move(fn)), use_awaitable);
    co_return co_await std::move(on_pool);
  }

  // Drops every task still left and waits for the blocking threads without a time limit.
  void shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    io_.stop();
    blocking_.join();
  }

 private:
  // The work lives in this coroutine's own frame. (A coroutine lambda with captures would read
  // them through a closure object that co_spawn does not keep alive.)
  template <class Fn>
  static Awaitable<decltype(std::declval<Fn&>()())> call(Fn fn) {
    co_return fn();
  }

  asio::io_context io_;
  asio::thread_pool blocking_;
  bool shut_down_ = false;
};

}  // namespace common::async
