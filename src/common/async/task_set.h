#pragma once
// A set of tasks on one scheduler that can all be aborted at once and joined one by one as they
// end. Aborting emits a terminal cancellation into each task, so each ends at its current or next
// wait and releases what it holds. Dropping the set aborts what still runs; the tasks then end on
// their own. Single-threaded. Like co_spawn, spawn runs the body at once, inside the call, up to
// its first wait: do not spawn while holding a plain lock the body may take.

#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/async/task.h"
#include "common/async/wait_list.h"
#include "common/result.h"

namespace common::async {

template <class T>
class TaskSet {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  // How one task ended: its value, or why there is none.
  using Outcome = Result<Stored, JoinError>;

 private:
  static constexpr int kEnded = 1;

  struct Entry {
    explicit Entry(std::string n) : name(std::move(n)) {}
    asio::cancellation_signal signal;
    std::string name;
    bool abort_requested = false;
    std::optional<Outcome> outcome;
    typename std::list<std::shared_ptr<Entry>>::iterator position;
  };

  struct State {
    std::list<std::shared_ptr<Entry>> running;
    // Ended tasks keep their entry (and its cancellation signal) until joined.
    std::deque<std::shared_ptr<Entry>> ended;
    detail::WaitList waiters;

    void finish(const std::shared_ptr<Entry>& entry, Outcome outcome) {
      entry->outcome.emplace(std::move(outcome));
      running.erase(entry->position);
      ended.push_back(entry);
      waiters.wake_all(kEnded);
    }
  };

 public:
  explicit TaskSet(Executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(Awaitable<T> body, std::string name = "task") {
    auto entry = std::make_shared<Entry>(std::move(name));
    state_->running.push_back(entry);
    entry->position = std::prev(state_->running.end());
    // The value travels as an optional, so that any value type can pass through co_spawn.
    auto wrapped = [](Awaitable<T> b) -> Awaitable<std::optional<Stored>> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(b);
        co_return Stored{};
      } else {
        co_return co_await std::move(b);
      }
    }(std::move(body));
    asio::co_spawn(executor_, std::move(wrapped),
                   asio::bind_cancellation_slot(entry->signal.slot(), [state = state_, entry](
                                                                          std::exception_ptr e,
                                                                          std::optional<Stored> v) {
                     if (e || !v) {
                       state->finish(entry, fail(JoinError{entry->abort_requested, entry->name}));
                     } else {
                       state->finish(entry, Outcome(std::move(*v)));
                     }
                   }));
  }

  // Tasks not yet joined, running or ended.
  std::size_t size() const { return state_->running.size() + state_->ended.size(); }
  bool empty() const { return size() == 0; }
  std::size_t running() const { return state_->running.size(); }

  void abort_all() {
    // Emitting may not end a task at once; the list is copied so that nothing shifts under us.
    std::vector<std::shared_ptr<Entry>> running(state_->running.begin(), state_->running.end());
    for (auto& entry : running) {
      entry->abort_requested = true;
      entry->signal.emit(asio::cancellation_type::terminal);
    }
  }

  // Waits for the next task to end and returns how it ended; nullopt when the set holds no task.
  Awaitable<Result<std::optional<Outcome>, Cancelled>> join_next() {
    return join_next_state(state_);
  }

  // Aborts every task and waits until each has ended, discarding the outcomes.
  Awaitable<Result<void, Cancelled>> shutdown() {
    abort_all();
    auto state = state_;
    for (;;) {
      auto next = co_await join_next_state(state);
      if (!next) co_return fail(Cancelled{});
      if (!*next) co_return Result<void, Cancelled>{};
    }
  }

 private:
  static Awaitable<Result<std::optional<Outcome>, Cancelled>> join_next_state(
      std::shared_ptr<State> state) {
    for (;;) {
      if (!state->ended.empty()) {
        auto entry = std::move(state->ended.front());
        state->ended.pop_front();
        co_return std::optional<Outcome>(std::move(*entry->outcome));
      }
      if (state->running.empty()) co_return std::optional<Outcome>();
      detail::WaitNode node(co_await asio::this_coro::executor);
      state->waiters.push_back(node);
      if (!co_await node.wait()) co_return fail(Cancelled{});
    }
  }

  Executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace common::async
