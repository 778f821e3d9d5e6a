/*
 * Implements the shared runtime record's operations: construction with a default clock, monotonic
 * core-exit notices, token checks, status snapshots and the transitions of the two counters.
 * advance_intent is the stop path: it claims the next epoch by compare-exchange, clears the
 * current generation flag, terminates an older core and ends the lease. publish_core, called by a
 * launch for its epoch, raises the generation before recording the core's flag and process.
 * record_lifecycle applies reports only for the current epoch. Inside the state lock, each takes
 * the notifier lock and then the core-process lock.
 */
#include "managed_v3/runtime/managed_runtime.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace managed_v3::runtime {

namespace asio = boost::asio;

std::shared_ptr<ManagedRuntime> ManagedRuntime::create(RuntimeConfig config) {
  // Without a supplied clock the system clock is used, so clock() always has one to dereference.
  if (!config.clock) config.clock = std::make_shared<common::async::SystemClock>();
  // Plain new is needed because the constructor is private, out of make_shared's reach.
  return std::shared_ptr<ManagedRuntime>(new ManagedRuntime(std::move(config)));
}

ManagedRuntime::ManagedRuntime(RuntimeConfig config) : config_(std::move(config)) {
  // The initial status (epoch 0, generation 0, stopped with reason requested) matches the
  // zero-initialized counters.
  state_.status.token = StateToken{config_.service_instance, 0, 0};
  state_.status.lifecycle = Lifecycle::Stopped;
  state_.status.stop_reason = StopReason::Requested;
  // The receiver is discarded; waiters subscribe later from the kept sender.
  auto [sender, receiver] = CoreExitChannel::channel(CoreExit{});
  core_exit_ = std::move(sender);
}

void ManagedRuntime::raise_stopped_epoch(std::uint64_t epoch) {
  // The lambda reports whether it changed the value, so only a higher epoch is stored. For
  // example, with stopped_epoch 5, raising to 3 or 5 changes nothing, and raising to 7 stores 7.
  core_exit_.send_if_modified([epoch](CoreExit& exit) {
    if (exit.stopped_epoch >= epoch) return false;
    exit.stopped_epoch = epoch;
    return true;
  });
}

void ManagedRuntime::raise_failed_epoch(std::uint64_t epoch) {
  core_exit_.send_if_modified([epoch](CoreExit& exit) {
    if (exit.failed_epoch >= epoch) return false;
    exit.failed_epoch = epoch;
    return true;
  });
}

void ManagedRuntime::log_lifecycle(const LifecycleRecord& record) {
  if (config_.lifecycle_log) config_.lifecycle_log->append(record);
}

void spawn_detached(const common::async::Executor& executor, common::async::Awaitable<void> body) {
  // Posting first defers co_spawn to a later scheduler turn, so no part of body runs inside a
  // caller that holds plain locks.
  asio::post(executor, [executor, body = std::move(body)]() mutable {
    asio::co_spawn(executor, std::move(body), asio::detached);
  });
}

RuntimeResult<> check_state_token(const ManagedRuntime& runtime, const StateToken& expected) {
  if (expected.service_instance != runtime.service_instance()) {
    return common::fail(ErrorCode::InstanceConflict);
  }
  if (expected.intent_epoch != runtime.intent_epoch()) {
    return common::fail(ErrorCode::IntentConflict);
  }
  if (expected.generation != runtime.generation()) {
    return common::fail(ErrorCode::GenerationConflict);
  }
  return {};
}

Status snapshot_status(const ManagedRuntime& runtime, const LockedState& state) {
  Status status = state->status;
  status.lease.reset();
  // An ended lease shows no remaining time.
  if (state->lease && state->lease->live()) {
    status.lease = LeaseStatus{
        lease_remaining_ms(*state->lease, runtime.clock().now(), runtime.clock().system_time())};
  }
  return status;
}

Status current_status(ManagedRuntime& runtime) {
  auto state = runtime.lock_state();
  return snapshot_status(runtime, state);
}

Status status_for_caller(ManagedRuntime& runtime, const Client* caller) {
  auto state = runtime.lock_state();
  Status status = snapshot_status(runtime, state);
  // The previous-owner hold is consulted only when no lease record exists, not even an ended one.
  const std::vector<std::uint8_t>* reference = nullptr;
  if (state->lease) {
    reference = &state->lease->owner->user_sid();
  } else if (state->previous_owner) {
    reference = &state->previous_owner->user_sid;
  }
  if (!caller || !reference || caller->user_sid() != *reference) {
    status.selected_node.reset();
    status.smart_split.reset();
    status.error.reset();
    status.lease.reset();
    status.stop_reason.reset();
  }
  return status;
}

RuntimeResult<std::uint64_t> advance_intent(ManagedRuntime& runtime, const StopToken& token,
                                            StopReason reason, LockedState& state) {
  if (token.service_instance != runtime.service_instance()) {
    return common::fail(ErrorCode::InstanceConflict);
  }
  // Adding one at the largest epoch would wrap, so this is reported as internal instead.
  if (token.intent_epoch == kCounterMax) return common::fail(ErrorCode::Internal);
  std::uint64_t expected = token.intent_epoch;
  // The compare-exchange both checks the token and claims the advance. For example, with the token
  // and the counter both at 4, the counter moves to 5; a second stop holding token 4 then sees 5
  // and gets intent conflict.
  if (!runtime.intent_epoch_.compare_exchange_strong(expected, token.intent_epoch + 1)) {
    return common::fail(ErrorCode::IntentConflict);
  }
  const std::uint64_t epoch = token.intent_epoch + 1;
  {
    // Every controller request to the overtaken core now fails its liveness check.
    std::lock_guard notifier(runtime.notifier_mutex_);
    clear_generation_flag(runtime.notifier_);
  }
  {
    std::lock_guard core(runtime.core_process_mutex_);
    // The record stays: whoever reaps the core collects its exit.
    if (runtime.core_process_ && runtime.core_process_->launch_epoch < epoch &&
        runtime.core_process_->process) {
      runtime.core_process_->process->terminate(1);
    }
  }
  if (state->lease) {
    // An existing hold keeps its user and deadline.
    if (!state->previous_owner) {
      state->previous_owner = PreviousOwnerHold{state->lease->owner->user_sid(),
                                                runtime.clock().now() + kPreviousOwnerHold};
    }
    // Setting both flags marks an issued stop, unlike record_lifecycle, which sets only expired.
    state->lease->expired = true;
    state->lease->stop_issued = true;
  }
  // Any reason left by renew is discarded, since this stop ends the lease itself.
  state->pending_stop_reason.reset();
  Status& status = state->status;
  status.stop_reason = reason;
  status.token.intent_epoch = epoch;
  status.token.generation = runtime.generation();
  status.lifecycle = Lifecycle::Stopping;
  status.error.reset();
  runtime.log_lifecycle(
      LifecycleRecord{runtime.generation(), epoch, Lifecycle::Stopping, std::nullopt});
  return epoch;
}

RuntimeResult<std::uint64_t> stop_current_intent(ManagedRuntime& runtime, LockedState& state) {
  const std::uint64_t published = state->status.token.intent_epoch;
  if (published == kCounterMax) return published;
  return advance_intent(runtime, StopToken{runtime.service_instance(), published},
                        StopReason::Requested, state);
}

RuntimeResult<> publish_core(ManagedRuntime& runtime, std::uint64_t epoch,
                             RuntimeResult<std::shared_ptr<CoreTerminator>> launch,
                             GenerationFlag flag) {
  auto state = runtime.lock_state();
  // On every refusal the flag and the process reference are simply dropped here.
  if (epoch != runtime.intent_epoch()) return common::fail(ErrorCode::Cancelled);
  std::uint64_t generation = runtime.generation();
  if (generation == kCounterMax) return common::fail(ErrorCode::Internal);
  // A lost race on the generation counter is reported as internal.
  if (!runtime.generation_.compare_exchange_strong(generation, generation + 1)) {
    return common::fail(ErrorCode::Internal);
  }
  state->status.token.generation = generation + 1;
  // The generation stays raised even when the launch failed.
  if (!launch) return common::fail(launch.error());
  {
    std::lock_guard notifier(runtime.notifier_mutex_);
    // The new core's flag replaces the one advance_intent cleared.
    runtime.notifier_ = std::move(flag);
  }
  {
    std::lock_guard core(runtime.core_process_mutex_);
    // The launch epoch lets a later advance_intent terminate this core once it is overtaken.
    runtime.core_process_ = ManagedRuntime::RecordedCore{epoch, std::move(*launch)};
  }
  return {};
}

void record_lifecycle(ManagedRuntime& runtime, std::uint64_t epoch, Lifecycle lifecycle,
                      std::optional<ErrorCode> error, const ManagedRuntimeSpec* spec) {
  auto state = runtime.lock_state();
  // A late report from a superseded apply or core must not overwrite a newer intent's state.
  if (epoch != runtime.intent_epoch()) return;
  Status& status = state->status;
  // Refreshing from the counters picks up a generation raised by publish_core.
  status.token.generation = runtime.generation();
  status.token.intent_epoch = runtime.intent_epoch();
  status.lifecycle = lifecycle;
  status.error = error;
  if (spec) {
    status.selected_node = spec->selected_node;
    status.smart_split = spec->smart_split;
  }
  if (lifecycle == Lifecycle::Failed || lifecycle == Lifecycle::Stopped) {
    status.selected_node.reset();
    status.smart_split.reset();
    // A stopped report with no error keeps a reason already set, such as requested after
    // advance_intent. An error, a failure, or a missing reason gives failed.
    if (error || lifecycle == Lifecycle::Failed || !status.stop_reason) {
      status.stop_reason = StopReason::Failed;
    }
    // The core ended on its own: the lease is released, but no stop was issued for it.
    if (state->lease) state->lease->expired = true;
  }
  // Logged with the refreshed token; superseded reports returned earlier and leave no record.
  runtime.log_lifecycle(
      LifecycleRecord{status.token.generation, status.token.intent_epoch, lifecycle, error});
}

}  // namespace managed_v3::runtime
