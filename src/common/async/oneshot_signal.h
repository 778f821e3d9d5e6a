#pragma once
// A one-shot signal without data. It fires once: when the sender sends, or when the sender is
// released without sending. Every current and later wait of a receiver then returns at once.
// Single-threaded.

#include <memory>
#include <optional>
#include <utility>

#include "common/async/wait_list.h"
#include "common/result.h"

namespace common::async {

enum class SignalFired { sent, sender_dropped };

class OneShotSignal {
  static constexpr int kFired = 1;

  struct State {
    std::optional<SignalFired> fired;
    detail::WaitList waiters;

    void fire(SignalFired how) {
      if (fired) return;
      fired = how;
      waiters.wake_all(kFired);
    }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    void send() {
      if (auto state = std::move(state_)) state->fire(SignalFired::sent);
    }
    // Releasing without sending fires the signal as well.
    void release() {
      if (auto state = std::move(state_)) state->fire(SignalFired::sender_dropped);
    }

   private:
    friend class OneShotSignal;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    bool valid() const { return state_ != nullptr; }
    std::optional<SignalFired> fired() const { return state_->fired; }

    // Waits until the signal fires and tells how.
    Awaitable<Result<SignalFired, Cancelled>> wait() { return wait_state(state_); }

   private:
    friend class OneShotSignal;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static Awaitable<Result<SignalFired, Cancelled>> wait_state(std::shared_ptr<State> state) {
      while (!state->fired) {
        detail::WaitNode node(co_await asio::this_coro::executor);
        state->waiters.push_back(node);
        if (!co_await node.wait()) co_return fail(Cancelled{});
      }
      co_return *state->fired;
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace common::async
