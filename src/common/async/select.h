#pragma once
// A wait on several waits at once whose winner follows a fixed order of checks.
//
// select(a, b, c) runs each wait as a child task. When the first one ends, every wait that has
// ended by the time the select looks (the same scheduler turn) is ready, and the winner is the
// first ready one in argument order; so when several are ready together the earlier argument
// always wins. The others are then cancelled, and the select completes only after every child
// has ended, so nothing a child refers to is used after the select returns. Values of waits that
// lost are dropped, which releases whatever they hold.
//
// The result is the winner's value at its argument position (std::monostate for a void wait),
// or nullopt when the select itself was cancelled (its task was aborted). An exception thrown by
// the winning wait is rethrown. Every wait must honour Asio cancellation.

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/async/asio.h"

namespace common::async {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class... T>
using Selected = std::optional<std::variant<SelectValue<T>...>>;

namespace detail {

// Child tasks report an optional value, so that any value type (also one without a default
// constructor) can travel through co_spawn.
template <class T>
Awaitable<std::optional<SelectValue<T>>> select_branch(Awaitable<T> wait) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(wait);
    co_return std::optional<std::monostate>(std::monostate{});
  } else {
    co_return std::optional<T>(co_await std::move(wait));
  }
}

template <class Handler, class... V>
class SelectOperation : public std::enable_shared_from_this<SelectOperation<Handler, V...>> {
 public:
  using Outcome = std::optional<std::variant<V...>>;
  static constexpr std::size_t kCount = sizeof...(V);

  SelectOperation(Handler handler, Executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}

  template <std::size_t... I>
  void start(std::index_sequence<I...>, Awaitable<std::optional<V>>... branches) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type) { cancel_from_parent(); });
    }
    (spawn<I>(std::move(branches)), ...);
  }

 private:
  template <std::size_t I>
  void spawn(Awaitable<std::optional<std::tuple_element_t<I, std::tuple<V...>>>> branch) {
    using Value = std::tuple_element_t<I, std::tuple<V...>>;
    auto self = this->shared_from_this();
    asio::co_spawn(executor_, std::move(branch),
                   asio::bind_cancellation_slot(
                       signals_[I].slot(), [self](std::exception_ptr e, std::optional<Value> v) {
                         self->template child_ended<I>(e, std::move(v));
                       }));
  }

  template <std::size_t I, class Value>
  void child_ended(std::exception_ptr error, std::optional<Value> value) {
    ended_[I] = true;
    --remaining_;
    if (!decided_) {
      ready_[I] = true;
      errors_[I] = error;
      std::get<I>(values_) = std::move(value);
      if (!decision_posted_) {
        decision_posted_ = true;
        asio::post(executor_, [self = this->shared_from_this()] { self->decide(); });
      }
    }
    maybe_complete();
  }

  void decide() {
    if (decided_) return;
    decided_ = true;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (ready_[i]) {
        winner_ = i;
        break;
      }
    }
    cancel_running();
    maybe_complete();
  }

  void cancel_from_parent() {
    if (decided_) return;
    decided_ = true;
    winner_.reset();
    cancel_running();
    maybe_complete();
  }

  void cancel_running() {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!ended_[i]) signals_[i].emit(asio::cancellation_type::terminal);
    }
  }

  void maybe_complete() {
    if (!decided_ || remaining_ != 0 || completed_) return;
    completed_ = true;
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    std::exception_ptr error;
    Outcome outcome;
    if (winner_) {
      error = errors_[*winner_];
      if (!error) take_winner<0>(*winner_, outcome);
    }
    auto executor = asio::get_associated_executor(handler_, executor_);
    asio::post(executor,
               [handler = std::move(handler_), error, outcome = std::move(outcome)]() mutable {
                 std::move(handler)(error, std::move(outcome));
               });
  }

  template <std::size_t I>
  void take_winner(std::size_t winner, Outcome& outcome) {
    if constexpr (I < kCount) {
      if (winner == I) {
        outcome.emplace(std::in_place_index<I>, std::move(*std::get<I>(values_)));
      } else {
        take_winner<I + 1>(winner, outcome);
      }
    }
  }

  Handler handler_;
  Executor executor_;
  std::array<asio::cancellation_signal, kCount> signals_;
  std::array<bool, kCount> ended_{};
  std::array<bool, kCount> ready_{};
  std::array<std::exception_ptr, kCount> errors_{};
  std::tuple<std::optional<V>...> values_;
  std::size_t remaining_ = kCount;
  bool decision_posted_ = false;
  bool decided_ = false;
  bool completed_ = false;
  std::optional<std::size_t> winner_;
};

}  // namespace detail

template <class... T>
Awaitable<Selected<T...>> select(Awaitable<T>... waits) {
  static_assert(sizeof...(T) > 0, "select needs at least one wait");
  auto executor = co_await asio::this_coro::executor;
  // Only the finished awaitable is awaited; it holds its own copies of the initiation and the
  // branches.
  auto start = [executor](auto handler, auto... branches) {
    using Operation = detail::SelectOperation<std::decay_t<decltype(handler)>, SelectValue<T>...>;
    auto operation = std::make_shared<Operation>(std::move(handler), executor);
    operation->start(std::index_sequence_for<T...>{}, std::move(branches)...);
  };
  auto selecting = asio::async_initiate<const asio::use_awaitable_t<>&,
                                        void(std::exception_ptr, Selected<T...>)>(
      std::move(start), use_awaitable, detail::select_branch(std::move(waits))...);
  co_return co_await std::move(selecting);
}

}  // namespace common::async
