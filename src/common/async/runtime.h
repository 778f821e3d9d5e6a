#pragma once
// The single-threaded run time: one scheduler thread (the caller's) for every task, and a small
// pool of threads for blocking work.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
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

  // Runs fn on the blocking pool and resumes the caller on the scheduler with its result; an
  // exception thrown by fn is rethrown to the caller. fn and what it holds are released on the
  // pool before the caller resumes, so the caller never races their destruction.
  template <class Fn>
  auto run_blocking(Fn fn) -> Awaitable<decltype(fn())> {
    auto value = co_await on_blocking_pool(std::move(fn));
    if constexpr (!std::is_void_v<decltype(fn())>) co_return std::move(*value);
  }

  // Drops every task still left and waits for the blocking threads without a time limit.
  void shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    io_.stop();
    blocking_.join();
  }

 private:
  template <class Fn>
  using BlockingValue = std::conditional_t<std::is_void_v<std::invoke_result_t<Fn&>>,
                                           std::monostate, std::invoke_result_t<Fn&>>;

  // Posts fn to the pool; the completion carries its value (or exception) back to the awaiting
  // task's executor. Nothing of the awaiting coroutine is touched on the pool.
  template <class Fn>
  auto on_blocking_pool(Fn fn) {
    using Value = BlockingValue<Fn>;
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::exception_ptr, std::optional<Value>)>(
        [pool = blocking_.get_executor()](auto handler, Fn work) {
          auto resume = asio::get_associated_executor(handler);
          asio::post(pool, [handler = std::move(handler), work = std::move(work),
                            resume = std::move(resume)]() mutable {
            std::exception_ptr error;
            std::optional<Value> value;
            try {
              if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
                work();
                value.emplace();
              } else {
                value.emplace(work());
              }
            } catch (...) {
              error = std::current_exception();
            }
            { [[maybe_unused]] Fn released = std::move(work); }
            asio::post(resume,
                       [handler = std::move(handler), error, value = std::move(value)]() mutable {
                         std::move(handler)(error, std::move(value));
                       });
          });
        },
        use_awaitable, std::move(fn));
  }

  asio::io_context io_;
  asio::thread_pool blocking_;
  bool shut_down_ = false;
};

}  // namespace common::async
