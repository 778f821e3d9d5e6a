/*
 * Implements both ends of the stop channel over one mutex-guarded shared record. The sender, on
 * any thread, sets the message or closed flag under the lock and then posts a cancel of the
 * receiver's wake timer to the bound executor. The receiver checks the flags under the same lock
 * and waits on that timer between checks, so the timer is only ever touched on the scheduler's
 * thread.
 */
#include "common/async/stop_channel.h"

namespace common::async {
namespace {

// The cancel is posted, not called, so the sending thread never touches the timer. The lambda
// holds its own reference, which keeps the timer alive even if unbind drops it first. With no
// bound receiver the flag alone is left for a later check.
void wake_locked(const std::optional<Executor>& executor,
                 const std::shared_ptr<asio::steady_timer>& timer) {
  if (!executor || !timer) return;
  asio::post(*executor, [timer] { timer->cancel(); });
}

}  // namespace

bool StopChannel::Sender::try_send() {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed || shared_->message) return false;
  shared_->message = true;
  wake_locked(shared_->executor, shared_->wake);
  return true;
}

void StopChannel::Sender::release() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    wake_locked(shared_->executor, shared_->wake);
  }
  shared_.reset();
}

void StopChannel::Receiver::bind(const Executor& executor) {
  std::lock_guard lock(shared_->mutex);
  shared_->executor = executor;
  shared_->wake =
      std::make_shared<asio::steady_timer>(executor, std::chrono::steady_clock::time_point::max());
}

void StopChannel::Receiver::unbind() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->executor.reset();
  shared_->wake.reset();
}

bool StopChannel::Receiver::try_receive() {
  // A receiver with no shared state, such as a moved-from one, reports stop at once.
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  if (shared_->message) {
    shared_->message = false;
    return true;
  }
  return shared_->closed;
}

Awaitable<bool> StopChannel::Receiver::receive() {
  if (!shared_) co_return true;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(shared_->mutex);
    timer = shared_->wake;
  }
  for (;;) {
    if (try_receive()) co_return true;
    if (!timer) co_return false;  // never bound: nothing can wake this wait
    // Checking again after rearming catches a message that was set before the timer was reset.
    timer->expires_at(std::chrono::steady_clock::time_point::max());
    if (try_receive()) co_return true;
    co_await timer->async_wait(as_tuple_awaitable);
    auto state = co_await asio::this_coro::cancellation_state;
    // Cancellation also ends the timer wait; a message that arrived meanwhile still wins over the
    // cancellation.
    if (state.cancelled() != asio::cancellation_type::none && !try_receive()) co_return false;
  }
}

}  // namespace common::async
