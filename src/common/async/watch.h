#pragma once
// A change-notification channel: one sender holds the current value, any number of receivers read
// it and wait for changes. Every change wakes every waiting receiver; a receiver that looks later
// still sees the latest value. When the sender is gone the channel is closed: receivers keep the
// last value and learn that it can no longer change. Single-threaded; a receiver must outlive
// its own waits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/async/wait_list.h"
#include "common/result.h"

namespace common::async {

enum class WatchError { closed, cancelled };

template <class T>
class Watch {
  static constexpr int kChanged = 1;

  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::size_t receivers = 0;
    detail::WaitList waiters;
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender() = default;
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Replaces the value and wakes every waiting receiver.
    void send(T value) {
      if (!state_) return;
      state_->value = std::move(value);
      notify();
    }
    // Changes the value in place; wakes the receivers only when modify returns true.
    template <class Fn>
    bool send_if_modified(Fn modify) {
      if (!state_ || !modify(state_->value)) return false;
      notify();
      return true;
    }

    const T& borrow() const { return state_->value; }
    std::size_t receiver_count() const { return state_ ? state_->receivers : 0; }
    Receiver subscribe() const { return Receiver(state_); }

    // Closes the channel; the value stays readable by the receivers.
    void close() {
      if (auto state = std::move(state_)) {
        state->closed = true;
        state->waiters.wake_all(kChanged);
      }
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void notify() {
      ++state_->version;
      state_->waiters.wake_all(kChanged);
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    // A copy is a new receiving side that has seen what the original has seen.
    Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
    Receiver& operator=(const Receiver& other) {
      if (this != &other) {
        detach();
        state_ = other.state_;
        seen_ = other.seen_;
        attach();
      }
      return *this;
    }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        detach();
        state_ = std::move(other.state_);
        seen_ = other.seen_;
      }
      return *this;
    }
    ~Receiver() { detach(); }

    bool valid() const { return state_ != nullptr; }
    const T& borrow() const { return state_->value; }
    // Reads the value and marks it seen.
    const T& borrow_and_update() {
      seen_ = state_->version;
      return state_->value;
    }
    bool has_changed() const { return state_->version != seen_; }
    // The sender is gone: the value can no longer change.
    bool is_closed() const { return state_->closed; }

    // Waits until the value changes after what this receiver has seen, and marks it seen. An
    // unseen change is reported even when the channel has closed since.
    Awaitable<Result<void, WatchError>> changed() { return changed_state(state_, &seen_); }

    // Waits until pred(value) holds and returns a copy of that value. The value is tested first
    // as it is now, then after every change; a closed channel whose last value fails pred gives
    // closed.
    template <class Pred>
    Awaitable<Result<T, WatchError>> wait_for(Pred pred) {
      auto state = state_;
      for (;;) {
        seen_ = state->version;
        if (pred(state->value)) co_return T(state->value);
        if (state->closed) co_return fail(WatchError::closed);
        auto change = co_await changed_state(state, &seen_);
        if (!change && change.error() == WatchError::cancelled) {
          co_return fail(WatchError::cancelled);
        }
      }
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> state)
        : state_(std::move(state)), seen_(state_ ? state_->version : 0) {
      attach();
    }
    void attach() {
      if (state_) ++state_->receivers;
    }
    void detach() {
      if (auto state = std::move(state_)) --state->receivers;
    }

    static Awaitable<Result<void, WatchError>> changed_state(std::shared_ptr<State> state,
                                                             std::uint64_t* seen) {
      for (;;) {
        if (state->version != *seen) {
          *seen = state->version;
          co_return Result<void, WatchError>{};
        }
        if (state->closed) co_return fail(WatchError::closed);
        detail::WaitNode node(co_await asio::this_coro::executor);
        state->waiters.push_back(node);
        if (!co_await node.wait()) co_return fail(WatchError::cancelled);
      }
    }

    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    Receiver receiver(state);
    return {Sender(std::move(state)), std::move(receiver)};
  }
};

}  // namespace common::async
