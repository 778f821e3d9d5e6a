/*
 * Records at most one shutdown per runtime under the state lock and shares its outcome through a
 * channel whose receivers every requester holds. request_shutdown decides under that lock whether
 * to join the recorded shutdown or start a new one, either by awaiting a stop already under way or
 * by advancing the intent epoch, then stores a receiver in the state and spawns complete_shutdown
 * once the lock is released. complete_shutdown awaits the stop's outcome, then takes and drops the
 * apply slot so that no apply task still runs, and publishes ok or the first error.
 * await_runtime_stopped waits on a receiver until the outcome stops being pending.
 */
#include "managed_v3/runtime/shutdown.h"

namespace managed_v3::runtime {
namespace {

// Says whether a new request joins the recorded shutdown: ok is always joined, failed only without
// retry_failed, and pending unless retry_failed finds the channel closed; e.g. a failed outcome
// with retry_failed true returns false, so a new shutdown replaces it.
bool joins_recorded(const ShutdownReceiver& recorded, bool retry_failed) {
  const ShutdownOutcome& outcome = recorded.borrow();
  if (outcome.is_ok()) return true;
  if (outcome.is_failed()) return !retry_failed;
  // Pending: a completion task that is gone will never publish.
  return !(retry_failed && recorded.is_closed());
}

// The outcome of the stop itself.
common::async::Awaitable<RuntimeResult<>> stop_outcome(
    const std::shared_ptr<ManagedRuntime>& runtime, const ShutdownStart& start) {
  // A failed intent advance is the outcome itself; no core end is awaited.
  if (start.advance_error) co_return common::fail(*start.advance_error);
  if (start.already_stopping) {
    // Someone else's stop is under way, so its end is awaited on the core-exit notice rather than
    // running the watcher a second time.
    auto core_exit = runtime->subscribe_core_exit();
    const std::uint64_t target = start.target_epoch;
    auto reaching = core_exit.wait_for([target](const CoreExit& exit) {
      // Either epoch reaching the target settles the wait; stopped is tested first below, so a
      // notice where both reached it counts as stopped.
      return exit.stopped_epoch >= target || exit.failed_epoch >= target;
    });
    auto reached = co_await std::move(reaching);
    // The wait ended without a notice that reached the target.
    if (!reached) co_return common::fail(ErrorCode::Internal);
    if (reached->stopped_epoch >= target) co_return RuntimeResult<>{};
    co_return common::fail(ErrorCode::CoreFailed);
  }
  const auto& watcher = runtime->core_exit_watcher();
  // Without a registered watcher nothing could end the core, so the stop is an internal failure.
  if (!watcher) co_return common::fail(ErrorCode::Internal);
  auto watching = watcher(runtime, start.target_epoch);
  co_return co_await std::move(watching);
}

}  // namespace

ShutdownReceiver request_shutdown(const std::shared_ptr<ManagedRuntime>& runtime,
                                  bool retry_failed) {
  ShutdownChannel::Sender sender;
  ShutdownStart start;
  ShutdownReceiver receiver;
  {
    auto state = runtime->lock_state();
    // The requester gets a copy of the recorded receiver and shares that shutdown's outcome.
    if (state->shutdown && joins_recorded(*state->shutdown, retry_failed)) {
      return *state->shutdown;
    }
    // A stop begun before any shutdown was recorded: its own epoch is the target, so the intent is
    // not advanced again.
    if (!state->shutdown && state->status.lifecycle == Lifecycle::Stopping) {
      start.target_epoch = state->status.token.intent_epoch;
      start.already_stopping = true;
    } else if (state->status.token.intent_epoch == kCounterMax) {
      start.target_epoch = kCounterMax;
    } else {
      // Advancing the intent is what makes later apply, stop and renew requests see a stop; its
      // failure is kept and published by the completion.
      auto advanced = advance_intent(
          *runtime, StopToken{runtime->service_instance(), state->status.token.intent_epoch},
          StopReason::Requested, state);
      if (advanced) {
        start.target_epoch = *advanced;
      } else {
        start.advance_error = advanced.error();
      }
    }
    // The new channel starts pending and its receiver replaces any earlier one in the state, so
    // later requests join this shutdown.
    auto channel = ShutdownChannel::channel(ShutdownOutcome::pending());
    sender = std::move(channel.first);
    state->shutdown = channel.second;
    receiver = std::move(channel.second);
  }
  // The decision is recorded; the completion starts outside the lock.
  spawn_detached(runtime->executor(), complete_shutdown(runtime, std::move(sender), start));
  return receiver;
}

// Runs detached; the sender it owns is the only way its outcome reaches the receivers.
common::async::Awaitable<void> complete_shutdown(std::shared_ptr<ManagedRuntime> runtime,
                                                 ShutdownChannel::Sender sender,
                                                 ShutdownStart start) {
  auto stopped = co_await stop_outcome(runtime, start);
  // A running apply task holds the permit until its very end.
  RuntimeResult<> drained;
  {
    // The acquire waits until a running apply task releases the slot; the permit is dropped at the
    // end of the block, since only the wait matters.
    auto permit = co_await runtime->apply_slot().acquire();
    if (!permit) {
      // On cancellation nothing is sent and the dropped sender closes the channel, so the outcome
      // stays pending and joins_recorded lets a retry_failed request replace it.
      if (permit.error() == common::async::AcquireError::cancelled) co_return;
      drained = common::fail(ErrorCode::Internal);
    }
  }
  // The stop's error wins over the drain's, e.g. a stop that gave CoreFailed and a drain that gave
  // Internal publish CoreFailed.
  const RuntimeResult<> final_outcome = !stopped ? stopped : drained;
  // When every receiver is gone there is no one left to tell.
  if (sender.receiver_count() > 0) {
    sender.send(final_outcome ? ShutdownOutcome::ok()
                              : ShutdownOutcome::failed(final_outcome.error()));
  }
  // Dropping the sender closes the channel.
}

common::async::Awaitable<RuntimeResult<>> await_runtime_stopped(ShutdownReceiver receiver) {
  auto settled = co_await receiver.wait_for(
      [](const ShutdownOutcome& outcome) { return !outcome.is_pending(); });
  // A cancelled wait is Cancelled; any other watch error, such as a channel closed while pending,
  // is Internal.
  if (!settled) {
    co_return common::fail(settled.error() == common::async::WatchError::cancelled
                               ? ErrorCode::Cancelled
                               : ErrorCode::Internal);
  }
  if (settled->is_ok()) co_return RuntimeResult<>{};
  co_return common::fail(settled->error());
}

}  // namespace managed_v3::runtime
