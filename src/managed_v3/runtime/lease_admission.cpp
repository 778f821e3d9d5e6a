/*
 * Decides, under the runtime's state lock, whether a client may apply, renew, stop or send a
 * controller request. It also ends an expired or abandoned lease by advancing the published
 * intent. enforce_lease and supersede_released_lease both go through advance_published. When the
 * resulting Enforcement stopped a core, StopAfterUnlock keeps its epoch and, when its scope ends
 * after the state guard is gone, starts the detached stop completion, which runs the runtime's
 * core exit watcher. admit_apply checks twice, before and after opening the apply ticket without
 * the lock, so changes made in between are still caught.
 */
#include "managed_v3/runtime/lease_admission.h"

namespace managed_v3::runtime {
namespace {

common::async::Awaitable<void> run_stop_completion(std::shared_ptr<ManagedRuntime> runtime,
                                                   std::uint64_t epoch) {
  auto watcher = runtime->core_exit_watcher();
  // With no watcher installed, the stop completion does nothing.
  if (!watcher) co_return;
  auto watching = watcher(runtime, epoch);
  co_await std::move(watching);
}

Enforcement advance_published(ManagedRuntime& runtime, LockedState& state, StopReason reason) {
  // The expected token is the state's own published epoch with this service instance, not a token
  // supplied by a client.
  return Enforcement{advance_intent(
      runtime, StopToken{runtime.service_instance(), state->status.token.intent_epoch}, reason,
      state)};
}

// Runs the decisions of one request under the state lock and starts the stop completion of an
// enforcement once the lock is released.
class StopAfterUnlock {
 public:
  explicit StopAfterUnlock(const std::shared_ptr<ManagedRuntime>& runtime) : runtime_(runtime) {}
  StopAfterUnlock(const StopAfterUnlock&) = delete;
  StopAfterUnlock& operator=(const StopAfterUnlock&) = delete;
  // Each user declares this object before the state guard, so the guard is destroyed first and the
  // completion starts only after the lock is released.
  ~StopAfterUnlock() {
    if (epoch_) spawn_stop_completion(runtime_, *epoch_);
  }
  // True when the enforcement stopped the core.
  bool note(const Enforcement& enforcement) {
    // Each note replaces the epoch, even with none; callers return right after a note that reports
    // a stop, so the kept epoch is that one.
    epoch_ = enforcement.stopped_epoch();
    return epoch_.has_value();
  }

 private:
  // This is a reference to the caller's shared_ptr, which must outlive the object; every use below
  // keeps it in the caller's scope.
  const std::shared_ptr<ManagedRuntime>& runtime_;
  std::optional<std::uint64_t> epoch_;
};

}  // namespace

void spawn_stop_completion(const std::shared_ptr<ManagedRuntime>& runtime, std::uint64_t epoch) {
  spawn_detached(runtime->executor(), run_stop_completion(runtime, epoch));
}

Enforcement enforce_lease(ManagedRuntime& runtime, LockedState& state, Instant now,
                          std::uint64_t system_time) {
  // A stop reason left pending by renew_lease is enforced first, whatever the lease now says.
  std::optional<StopReason> reason = state->pending_stop_reason;
  if (!reason) {
    const auto& lease = state->lease;
    if (!lease || !lease->live()) return {};
    // Whichever clock runs out first ends the lease: for example, 1 s left on the monotonic clock
    // but system time past wall_deadline still gives lease_expired.
    if (now >= lease->deadline || system_time >= lease->wall_deadline) {
      reason = StopReason::LeaseExpired;
    } else if (!lease->owner->is_alive()) {
      reason = StopReason::ClientExited;
    } else {
      return {};
    }
  }
  return advance_published(runtime, state, *reason);
}

Enforcement supersede_released_lease(ManagedRuntime& runtime, LockedState& state,
                                     const Client& caller) {
  const auto& lease = state->lease;
  // Only a lease already marked expired, with no stop issued yet and held by a different client,
  // is superseded; its owner's own calls leave it alone.
  if (!lease || !lease->expired || lease->stop_issued || lease->owner->same_client(caller)) {
    return {};
  }
  return advance_published(runtime, state, StopReason::Requested);
}

RuntimeResult<ApplyAdmission> admit_apply(const std::shared_ptr<ManagedRuntime>& runtime,
                                          const std::shared_ptr<const Client>& caller,
                                          const StateToken& expected, std::uint32_t lease_ttl_ms,
                                          std::optional<std::uint64_t> owner_op) {
  auto& clock = runtime->clock();
  {
    StopAfterUnlock completion(runtime);
    auto state = runtime->lock_state();
    if (state->shutdown) return common::fail(ErrorCode::Busy);
    if (owner_op && state->clients.is_stale(*caller, *owner_op)) {
      return common::fail(ErrorCode::StaleOperation);
    }
    if (Lease::blocks_caller(state->lease, state->previous_owner, *caller, clock.now())) {
      return common::fail(ErrorCode::NotLeaseOwner);
    }
    // The TTL range of 5000 to 300000 ms is checked after the ownership check, so a blocked caller
    // gets not_lease_owner even with a bad TTL.
    if (lease_ttl_ms < kMinLeaseTtlMs || lease_ttl_ms > kMaxLeaseTtlMs) {
      return common::fail(ErrorCode::InvalidManagedSpec);
    }
    // If enforcement stopped the core, the apply is refused with intent_conflict, and the
    // completion starts once this block's lock is released.
    if (completion.note(enforce_lease(*runtime, state, clock.now(), clock.system_time()))) {
      return common::fail(ErrorCode::IntentConflict);
    }
    if (completion.note(supersede_released_lease(*runtime, state, *caller))) {
      return common::fail(ErrorCode::IntentConflict);
    }
  }

  // The ticket is opened with no lock held, so the second block repeats the shutdown, ownership
  // and enforcement checks against state that may have changed.
  auto opened = open_apply_ticket(*runtime, expected);
  if (!opened) return common::fail(opened.error());
  // Declared before the lock so that a refused admission is released after the lock.
  ApplyAdmission admission = std::move(*opened);
  {
    StopAfterUnlock completion(runtime);
    auto state = runtime->lock_state();
    if (state->shutdown) return common::fail(ErrorCode::Busy);
    if (Lease::blocks_caller(state->lease, state->previous_owner, *caller, clock.now())) {
      return common::fail(ErrorCode::NotLeaseOwner);
    }
    if (completion.note(enforce_lease(*runtime, state, clock.now(), clock.system_time()))) {
      return common::fail(ErrorCode::IntentConflict);
    }
    if (completion.note(supersede_released_lease(*runtime, state, *caller))) {
      return common::fail(ErrorCode::IntentConflict);
    }
    // The state token is checked in the same locked block that installs the lease, so no other
    // request can change the state between the check and the install.
    if (auto token = check_state_token(*runtime, expected); !token) {
      return common::fail(token.error());
    }
    if (!caller->is_alive()) return common::fail(ErrorCode::ClientIdentityRejected);
    if (owner_op) {
      if (auto recorded = state->clients.record_owner_op(caller, *owner_op); !recorded) {
        return common::fail(recorded.error());
      }
    }
    const std::chrono::milliseconds ttl(lease_ttl_ms);
    // Example: a 30000 ms TTL at system time S gives a deadline 30 s from now and a wall_deadline
    // of S + 300,000,000; any previous owner's hold is dropped.
    state->lease = Lease{ttl,
                         clock.now() + ttl,
                         wall_deadline_after(clock.system_time(), ttl),
                         caller,
                         /*expired=*/false,
                         /*stop_issued=*/false};
    state->previous_owner.reset();
  }
  return admission;
}

RuntimeResult<Status> renew_lease(ManagedRuntime& runtime, const Client& caller,
                                  const StopToken& expected) {
  auto& clock = runtime.clock();
  auto state = runtime.lock_state();
  if (state->shutdown) return common::fail(ErrorCode::Busy);
  if (!state->lease) return common::fail(ErrorCode::LeaseExpired);
  Lease& lease = *state->lease;
  // Ownership is checked before the instance and expiry checks, so another client learns only
  // not_lease_owner.
  if (!lease.owner->same_client(caller)) return common::fail(ErrorCode::NotLeaseOwner);
  if (expected.service_instance != runtime.service_instance()) {
    return common::fail(ErrorCode::InstanceConflict);
  }
  if (lease.expired) return common::fail(ErrorCode::LeaseExpired);
  std::optional<StopReason> ended = state->pending_stop_reason;
  if (!ended) {
    if (clock.now() >= lease.deadline || clock.system_time() >= lease.wall_deadline) {
      ended = StopReason::LeaseExpired;
    } else if (!lease.owner->is_alive()) {
      ended = StopReason::ClientExited;
    }
  }
  if (ended) {
    // The core is stopped by the next enforcement, not here.
    lease.expired = true;
    // The pending reason lets the next enforce_lease stop the core, and the status reports the
    // reason at once.
    state->pending_stop_reason = ended;
    state->status.stop_reason = ended;
    return common::fail(ErrorCode::LeaseExpired);
  }
  // The epoch is checked after the end checks, so an ended lease reports lease_expired even with a
  // stale token.
  if (expected.intent_epoch != runtime.intent_epoch()) {
    return common::fail(ErrorCode::IntentConflict);
  }
  // Renewal restarts both deadlines from now with the lease's original TTL.
  lease.deadline = clock.now() + lease.ttl;
  lease.wall_deadline = wall_deadline_after(clock.system_time(), lease.ttl);
  return snapshot_status(runtime, state);
}

RuntimeResult<std::uint64_t> stop(ManagedRuntime& runtime, const Client& caller,
                                  const StopToken& expected) {
  auto state = runtime.lock_state();
  if (state->shutdown) return common::fail(ErrorCode::Busy);
  // Without a lease any client may stop; with one, only its owning client may.
  if (state->lease && !state->lease->owner->same_client(caller)) {
    return common::fail(ErrorCode::NotLeaseOwner);
  }
  return advance_intent(runtime, expected, StopReason::Requested, state);
}

RuntimeResult<OwnerStop> stop_owner_op(ManagedRuntime& runtime,
                                       const std::shared_ptr<const Client>& caller,
                                       const StopToken& expected, std::uint64_t owner_op) {
  auto state = runtime.lock_state();
  if (state->shutdown) return common::fail(ErrorCode::Busy);
  if (expected.service_instance != runtime.service_instance()) {
    return common::fail(ErrorCode::InstanceConflict);
  }
  if (!caller->is_alive()) return common::fail(ErrorCode::ClientIdentityRejected);
  // Here the same user suffices, so another process of the owner's user may stop through an owner
  // operation.
  if (state->lease && !state->lease->owner->same_user(*caller)) {
    return common::fail(ErrorCode::NotLeaseOwner);
  }
  // The operation is recorded before the blocking check, so even a stop that ends up doing nothing
  // is recorded.
  if (auto recorded = state->clients.record_owner_op(caller, owner_op); !recorded) {
    return common::fail(recorded.error());
  }
  // A blocked caller, or a runtime already stopping, gets the current epoch and false instead of
  // an error.
  if (Lease::blocks_caller(state->lease, state->previous_owner, *caller, runtime.clock().now()) ||
      state->status.lifecycle == Lifecycle::Stopping) {
    return OwnerStop{state->status.token.intent_epoch, false};
  }
  auto epoch = stop_current_intent(runtime, state);
  if (!epoch) return common::fail(epoch.error());
  return OwnerStop{*epoch, true};
}

RuntimeResult<> admit_controller_request(const std::shared_ptr<ManagedRuntime>& runtime,
                                         const Client& caller) {
  auto& clock = runtime->clock();
  StopAfterUnlock completion(runtime);
  auto state = runtime->lock_state();
  if (state->shutdown) return common::fail(ErrorCode::Busy);
  // Unlike blocks_caller, another client's live lease refuses the request even when that owner's
  // process has died; enforcement below then handles the dead owner.
  if (state->lease && state->lease->live() && !state->lease->owner->same_client(caller)) {
    return common::fail(ErrorCode::NotLeaseOwner);
  }
  // The enforcement result does not end the request here, but a stop it made still starts after
  // the lock is released.
  completion.note(enforce_lease(*runtime, state, clock.now(), clock.system_time()));
  // A lease marked expired at this point refuses the request with lease_expired.
  if (state->lease && state->lease->expired) return common::fail(ErrorCode::LeaseExpired);
  return {};
}

}  // namespace managed_v3::runtime
