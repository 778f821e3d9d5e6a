#pragma once
// A counting semaphore for tasks on one scheduler. Permits are handed to waiters in arrival order;
// a permit is returned when its owner releases it (also when an aborted task unwinds). Closing
// the semaphore fails every present and later acquisition; permits already out stay valid.
// Single-threaded.

#include <cstddef>
#include <memory>
#include <utility>

#include "common/async/wait_list.h"
#include "common/result.h"

namespace common::async {

enum class TryAcquireError { no_permits, closed };
enum class AcquireError { closed, cancelled };

class Semaphore {
  static constexpr int kGranted = 1;
  static constexpr int kClosed = 2;

  struct State {
    std::size_t permits = 0;
    bool closed = false;
    detail::WaitList waiters;

    void release() {
      if (closed || !waiters.wake_one(kGranted)) ++permits;
    }
  };

 public:
  // One permit. Keeps the semaphore's state alive, so a permit may outlive the Semaphore object.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const { return state_ != nullptr; }
    void release() {
      if (auto state = std::move(state_)) state->release();
    }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
    state_->permits = permits;
  }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  std::size_t available_permits() const { return state_->permits; }
  bool is_closed() const { return state_->closed; }

  Result<Permit, TryAcquireError> try_acquire() {
    if (state_->closed) return fail(TryAcquireError::closed);
    if (state_->permits == 0) return fail(TryAcquireError::no_permits);
    --state_->permits;
    return Permit(state_);
  }

  // Waits for a permit in arrival order.
  Awaitable<Result<Permit, AcquireError>> acquire() { return acquire_state(state_); }

  // Fails every waiting and later acquisition.
  void close() {
    state_->closed = true;
    state_->waiters.wake_all(kClosed);
  }

 private:
  static Awaitable<Result<Permit, AcquireError>> acquire_state(std::shared_ptr<State> state) {
    if (state->closed) co_return fail(AcquireError::closed);
    if (state->permits > 0) {
      --state->permits;
      co_return Permit(state);
    }
    detail::WaitNode node(co_await asio::this_coro::executor);
    // A permit handed to a waiter whose task is torn down before it resumes goes back.
    node.on_unclaimed([state](int signal) {
      if (signal == kGranted) state->release();
    });
    state->waiters.push_back(node);
    if (!co_await node.wait()) co_return fail(AcquireError::cancelled);
    node.claim();
    if (node.signal() == kClosed) co_return fail(AcquireError::closed);
    co_return Permit(state);
  }

  std::shared_ptr<State> state_;
};

}  // namespace common::async
