/*
 * Keeps the ticket's flags under its own mutex. cancel sets the cancelled flag and clears any
 * registered waiter unless finish already ran, and register_waiter refuses once cancelled, so a
 * launch racing a cancel ends with the flag cleared either way. open_apply_ticket admits an apply
 * only after the permit, token, epoch and lifecycle checks pass. commit_generation takes the
 * ticket mutex and then the state lock, so no cancel lands between its cancelled check and the
 * ticket being finished.
 */
#include "managed_v3/runtime/apply_ticket.h"

namespace managed_v3::runtime {

RuntimeResult<> ApplyTicket::check_cancelled() const {
  std::lock_guard lock(mutex_);
  if (cancelled_) return common::fail(ErrorCode::DeadlineExceeded);
  return {};
}

void ApplyTicket::cancel() {
  std::lock_guard lock(mutex_);
  // A finished ticket ignores a late cancel, so a committed apply never reads as cancelled.
  if (finished_) return;
  cancelled_ = true;
  clear_generation_flag(waiter_);
}

void ApplyTicket::finish() {
  std::lock_guard lock(mutex_);
  finish_locked();
}

void ApplyTicket::finish_locked() {
  finished_ = true;
  waiter_.reset();
}

RuntimeResult<> ApplyTicket::register_waiter(GenerationFlag flag) {
  std::lock_guard lock(mutex_);
  if (cancelled_) {
    clear_generation_flag(flag);
    return common::fail(ErrorCode::DeadlineExceeded);
  }
  waiter_ = std::move(flag);
  return {};
}

bool ApplyTicket::is_cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool ApplyTicket::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

RuntimeResult<ApplyAdmission> open_apply_ticket(ManagedRuntime& runtime,
                                                const StateToken& expected) {
  auto permit = runtime.apply_slot().try_acquire();
  if (!permit) return common::fail(ErrorCode::Busy);
  // From here every refusal gives the permit back as it goes out of scope.
  if (auto token = check_state_token(runtime, expected); !token) {
    return common::fail(token.error());
  }
  if (expected.intent_epoch == kCounterMax) return common::fail(ErrorCode::Internal);
  {
    auto state = runtime.lock_state();
    if (state->shutdown || state->status.lifecycle == Lifecycle::Stopping) {
      return common::fail(ErrorCode::Busy);
    }
    // The apply prepares generation + 1, which would overflow at kCounterMax.
    if (runtime.generation() == kCounterMax) return common::fail(ErrorCode::Internal);
  }
  return ApplyAdmission(std::make_shared<ApplyTicket>(expected), std::move(*permit));
}

RuntimeResult<> commit_generation(ManagedRuntime& runtime,
                                  common::async::AsyncMutex<CoreSlot>::Guard& core_slot,
                                  ApplyTicket& ticket, const ManagedRuntimeSpec& spec) {
  // Ticket mutex first, then the state lock; holding both makes the cancelled check, the status
  // update and finish_locked one step against cancel.
  std::lock_guard ticket_lock(ticket.mutex_);
  if (ticket.cancelled_) return common::fail(ErrorCode::DeadlineExceeded);
  auto state = runtime.lock_state();
  // The ticket's epoch must still be the runtime's; a newer intent makes this commit cancelled.
  const std::uint64_t epoch = ticket.expected().intent_epoch;
  if (epoch != runtime.intent_epoch()) return common::fail(ErrorCode::Cancelled);
  core_slot->committed = spec;
  Status& status = state->status;
  status.token.generation = runtime.generation();
  status.token.intent_epoch = epoch;
  status.lifecycle = Lifecycle::Ready;
  status.stop_reason.reset();
  status.error.reset();
  status.selected_node = spec.selected_node;
  status.smart_split = spec.smart_split;
  ticket.finish_locked();
  runtime.log_lifecycle(
      LifecycleRecord{runtime.generation(), epoch, Lifecycle::Ready, std::nullopt});
  return {};
}

}  // namespace managed_v3::runtime
