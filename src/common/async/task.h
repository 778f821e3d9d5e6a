#pragma once
// A task on the scheduler that can be joined by other tasks and aborted. Aborting emits a
// terminal cancellation: the task's current wait ends and its next wait throws, so the task
// unwinds and releases what it holds.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/async/event.h"
#include "common/result.h"

namespace common::async {

// Why a joined task produced no value: it was aborted, or it ended by an exception.
struct JoinError {
  bool cancelled = false;
  std::string message;
  std::string text() const {
    return cancelled ? "task " + message + " was cancelled" : "task " + message + " panicked";
  }
};

template <class T>
class Task {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct State {
    explicit State(const Executor& ex) : finished(ex) {}
    Event finished;
    asio::cancellation_signal signal;
    std::optional<Stored> value;
    std::exception_ptr error;
    bool abort_requested = false;
  };

 public:
  Task() = default;

  static Task spawn(const Executor& executor, Awaitable<T> body, std::string name = "task") {
    Task task;
    task.state_ = std::make_shared<State>(executor);
    task.name_ = std::move(name);
    auto state = task.state_;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(
          executor, std::move(body),
          asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
            state->error = e;
            if (!e) state->value.emplace();
            state->finished.set();
          }));
    } else {
      // Delivered as an optional so that T need not be default-constructible.
      auto wrapped = [](Awaitable<T> inner) -> Awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(inner));
      }(std::move(body));
      asio::co_spawn(executor, std::move(wrapped),
                     asio::bind_cancellation_slot(
                         state->signal.slot(), [state](std::exception_ptr e, std::optional<T> v) {
                           state->error = e;
                           if (!e && v) state->value.emplace(std::move(*v));
                           state->finished.set();
                         }));
    }
    return task;
  }

  bool valid() const { return state_ != nullptr; }
  bool finished() const { return state_ && state_->finished.is_set(); }

  // Asks the task to end at its current or next wait.
  void abort() {
    if (!state_ || state_->finished.is_set()) return;
    state_->abort_requested = true;
    state_->signal.emit(asio::cancellation_type::terminal);
  }

  // Waits for the task's end without taking its value; false when the wait was cancelled.
  Awaitable<bool> wait() {
    if (!state_) co_return true;
    co_return co_await state_->finished.wait();
  }

  // Waits for the task's end. The value can be taken once; later joins of a task whose value was
  // taken report a join error.
  Awaitable<Result<Stored, JoinError>> join() {
    if (!state_) co_return fail(JoinError{false, name_ + " (never started)"});
    if (!co_await state_->finished.wait()) co_return fail(JoinError{true, name_});
    if (state_->value) {
      Stored v = std::move(*state_->value);
      state_->value.reset();
      co_return v;
    }
    co_return fail(JoinError{state_->abort_requested, name_});
  }

 private:
  std::shared_ptr<State> state_;
  std::string name_;
};

}  // namespace common::async
