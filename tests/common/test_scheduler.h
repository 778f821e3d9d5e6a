#pragma once
// A scheduler for tests of asynchronous code: tasks are started by hand, the scheduler runs until
// nothing is ready any more, and each task's value (or its abort) can be inspected in between.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/async/asio.h"

namespace test_support {

namespace asio = boost::asio;
using common::async::Awaitable;
using common::async::Executor;

template <class T>
class Started {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

  struct State {
    asio::cancellation_signal signal;
    std::optional<Stored> value;
    bool ended = false;
    bool threw = false;
  };

  explicit Started(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool ended() const { return state_->ended; }
  // Ended by an exception (an abort unwinds a task that way).
  bool threw() const { return state_->threw; }
  bool has_value() const { return state_->value.has_value(); }
  Stored& value() const { return *state_->value; }
  void abort() const { state_->signal.emit(asio::cancellation_type::terminal); }

 private:
  std::shared_ptr<State> state_;
};

class TestScheduler {
 public:
  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }

  // Runs every handler that is ready, and those they make ready, until none is left.
  std::size_t run() {
    io_.restart();
    return io_.poll();
  }

  template <class T>
  Started<T> start(Awaitable<T> body) {
    using Stored = typename Started<T>::Stored;
    auto state = std::make_shared<typename Started<T>::State>();
    // The value travels as an optional, so that any value type can pass through co_spawn.
    auto wrapped = [](Awaitable<T> b) -> Awaitable<std::optional<Stored>> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(b);
        co_return true;
      } else {
        co_return co_await std::move(b);
      }
    }(std::move(body));
    asio::co_spawn(
        io_, std::move(wrapped),
        asio::bind_cancellation_slot(state->signal.slot(),
                                     [state](std::exception_ptr e, std::optional<Stored> v) {
                                       state->ended = true;
                                       if (e) {
                                         state->threw = true;
                                       } else {
                                         state->value = std::move(v);
                                       }
                                     }));
    return Started<T>(state);
  }

 private:
  asio::io_context io_{1};
};

}  // namespace test_support
