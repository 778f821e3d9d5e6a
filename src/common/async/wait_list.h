#pragma once
// The waiting machinery shared by the asynchronous primitives of this folder: a waiter that lives
// in the waiting coroutine's frame, and the FIFO list of waiters that the primitive's owner wakes.
//
// Everything here runs on one scheduler thread; nothing is thread-safe. A waiter suspends on a
// timer of its own that never expires: waking it cancels that timer, and an Asio cancellation of
// the waiting task ends the same wait, so aborting a task always ends its wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "common/async/asio.h"

namespace common::async {

// The outcome of a wait that was cancelled (the waiting task was aborted) before it was served.
struct Cancelled {};

namespace detail {

class WaitList;

class WaitNode {
 public:
  explicit WaitNode(const Executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  // An unlinked node leaves its list; a node that was handed something it never claimed (its
  // frame was destroyed before it resumed) gives that back through its release hook.
  ~WaitNode();

  bool linked() const { return list_ != nullptr; }
  // What the waker handed over; 0 while not woken.
  int signal() const { return signal_; }
  bool woken() const { return signal_ != 0; }

  // Called by the waker after it unlinked the node.
  void wake(int signal) {
    signal_ = signal;
    timer_.cancel();
  }

  // The woken waiter takes what it was handed; the release hook is then no longer run.
  void claim() { claimed_ = true; }
  // Run by the destructor when the node was woken with a signal the hook cares about but the
  // waiter never claimed it.
  void on_unclaimed(std::function<void(int)> release) { release_unclaimed_ = std::move(release); }

  // A free ordering key for lists that need one (a sleeper's deadline).
  std::int64_t key = 0;

  // Suspends until woken (true) or until the waiting task is cancelled (false).
  Awaitable<bool> wait() {
    while (!woken()) {
      co_await timer_.async_wait(as_tuple_awaitable);
      if (woken()) break;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
    co_return true;
  }

 private:
  friend class WaitList;
  asio::steady_timer timer_;
  int signal_ = 0;
  bool claimed_ = false;
  std::function<void(int)> release_unclaimed_;
  WaitList* list_ = nullptr;
  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
};

// An intrusive FIFO list of waiters. The list never owns a node; a node unlinks itself when its
// frame goes away.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    while (head_) remove(*head_);
  }

  bool empty() const { return head_ == nullptr; }
  WaitNode* front() const { return head_; }

  void push_back(WaitNode& node) {
    node.list_ = this;
    node.prev_ = tail_;
    node.next_ = nullptr;
    if (tail_) {
      tail_->next_ = &node;
    } else {
      head_ = &node;
    }
    tail_ = &node;
  }

  void remove(WaitNode& node) {
    if (node.list_ != this) return;
    if (node.prev_) {
      node.prev_->next_ = node.next_;
    } else {
      head_ = node.next_;
    }
    if (node.next_) {
      node.next_->prev_ = node.prev_;
    } else {
      tail_ = node.prev_;
    }
    node.list_ = nullptr;
    node.prev_ = node.next_ = nullptr;
  }

  // Unlinks the first waiter and wakes it with signal; false when nobody waits.
  bool wake_one(int signal) {
    WaitNode* node = head_;
    if (!node) return false;
    remove(*node);
    node->wake(signal);
    return true;
  }

  void wake_all(int signal) {
    while (wake_one(signal)) {
    }
  }

  // Wakes, in list order, every waiter for which pred(node) holds.
  template <class Pred>
  void wake_if(Pred pred, int signal) {
    WaitNode* node = head_;
    while (node) {
      WaitNode* next = node->next_;
      if (pred(*node)) {
        remove(*node);
        node->wake(signal);
      }
      node = next;
    }
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

inline WaitNode::~WaitNode() {
  if (list_) list_->remove(*this);
  if (signal_ != 0 && !claimed_ && release_unclaimed_) release_unclaimed_(signal_);
}

}  // namespace detail
}  // namespace common::async
