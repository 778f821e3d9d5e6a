#pragma once
// An asynchronous lock for tasks on one scheduler: waiters are served strictly in arrival order
// (the lock is handed to the first waiter, never grabbed past it), a guard may be held across
// waits, and a waiting task that is aborted leaves the queue without taking the lock.
//
// AsyncLock guards nothing by itself; AsyncMutex<T> guards a value. Both are single-threaded.

#include <memory>
#include <optional>
#include <utility>

#include "common/async/wait_list.h"
#include "common/result.h"

namespace common::async {

class AsyncLock {
  static constexpr int kGranted = 1;

  struct State {
    bool locked = false;
    detail::WaitList waiters;

    // Hands the lock to the first waiter, or frees it.
    void unlock() {
      if (!waiters.wake_one(kGranted)) locked = false;
    }
  };

 public:
  // Ownership of the lock; releasing it hands the lock on. Keeps the lock's state alive, so a
  // guard may outlive the AsyncLock object itself.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    void unlock() {
      if (auto state = std::move(state_)) state->unlock();
    }

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncLock() : state_(std::make_shared<State>()) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  bool is_locked() const { return state_->locked; }

  // Takes the lock only when it is free and nobody waits for it.
  std::optional<Guard> try_lock() {
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  // Waits for the lock in arrival order; Cancelled when the waiting task was aborted first.
  Awaitable<Result<Guard, Cancelled>> lock() { return lock_state(state_); }

 private:
  static Awaitable<Result<Guard, Cancelled>> lock_state(std::shared_ptr<State> state) {
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
    detail::WaitNode node(co_await asio::this_coro::executor);
    // A waiter handed the lock whose task is torn down before it resumes passes the lock on.
    node.on_unclaimed([state](int) { state->unlock(); });
    state->waiters.push_back(node);
    if (co_await node.wait()) {
      node.claim();
      co_return Guard(state);
    }
    co_return fail(Cancelled{});
  }

  std::shared_ptr<State> state_;
};

// An asynchronous lock around a value. The guard gives access to the value; the mutex must
// outlive its guards.
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : lock_(std::move(other.lock_)), value_(std::exchange(other.value_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        lock_ = std::move(other.lock_);
        value_ = std::exchange(other.value_, nullptr);
      }
      return *this;
    }

    bool owns_lock() const { return lock_.owns_lock(); }
    void unlock() {
      lock_.unlock();
      value_ = nullptr;
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncMutex;
    Guard(AsyncLock::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncLock::Guard lock_;
    T* value_ = nullptr;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  bool is_locked() const { return lock_.is_locked(); }

  std::optional<Guard> try_lock() {
    auto lock = lock_.try_lock();
    if (!lock) return std::nullopt;
    return Guard(std::move(*lock), &value_);
  }

  Awaitable<Result<Guard, Cancelled>> lock() {
    auto lock = co_await lock_.lock();
    if (!lock) co_return fail(Cancelled{});
    co_return Guard(std::move(*lock), &value_);
  }

 private:
  AsyncLock lock_;
  T value_;
};

}  // namespace common::async
