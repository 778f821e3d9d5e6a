#pragma once
// Who may act on the runtime: admission of an apply, lease renewal, stop requests with and
// without an owner operation, the gate of the controller-backed requests, and the enforcement
// that ends a lease whose time ran out or whose owner exited. Every decision is made under the
// state lock; stop completions and released admissions happen after it is released.

#include <cstdint>
#include <memory>
#include <optional>

#include "managed_v3/runtime/apply_ticket.h"
#include "managed_v3/runtime/client.h"
#include "managed_v3/runtime/managed_runtime.h"

namespace managed_v3::runtime {

// What an enforcement did: nothing, or an intent advance with its outcome.
struct Enforcement {
  std::optional<RuntimeResult<std::uint64_t>> advance;

  // The new intent epoch when the enforcement stopped the core.
  std::optional<std::uint64_t> stopped_epoch() const {
    if (advance && *advance) return **advance;
    return std::nullopt;
  }
};

// Ends the lease when a renew left a reason for it, when its deadline passed on either clock, or
// when its owner's process exited.
Enforcement enforce_lease(ManagedRuntime& runtime, LockedState& state, Instant now,
                          std::uint64_t system_time);
// A lease released because the core stopped or failed by itself, seen by another client: that
// client's request stops the core first, so the state it acts on is a fresh one.
Enforcement supersede_released_lease(ManagedRuntime& runtime, LockedState& state,
                                     const Client& caller);
// Starts the core-exit watcher for epoch as a task of its own.
void spawn_stop_completion(const std::shared_ptr<ManagedRuntime>& runtime, std::uint64_t epoch);

RuntimeResult<ApplyAdmission> admit_apply(const std::shared_ptr<ManagedRuntime>& runtime,
                                          const std::shared_ptr<const Client>& caller,
                                          const StateToken& expected, std::uint32_t lease_ttl_ms,
                                          std::optional<std::uint64_t> owner_op);

// The status with the renewed lease.
RuntimeResult<Status> renew_lease(ManagedRuntime& runtime, const Client& caller,
                                  const StopToken& expected);

// A stop without an owner operation; gives the new intent epoch.
RuntimeResult<std::uint64_t> stop(ManagedRuntime& runtime, const Client& caller,
                                  const StopToken& expected);

struct OwnerStop {
  // The intent epoch whose core end the caller waits for.
  std::uint64_t intent_epoch = 0;
  // This call advanced the intent (and must start the core-exit watcher).
  bool stopped = false;
  bool operator==(const OwnerStop&) const = default;
};
// A stop with an owner operation: checked on the service instance only, the owner operation
// standing in for the intent epoch.
RuntimeResult<OwnerStop> stop_owner_op(ManagedRuntime& runtime,
                                       const std::shared_ptr<const Client>& caller,
                                       const StopToken& expected, std::uint64_t owner_op);

// The gate of the controller-backed requests.
RuntimeResult<> admit_controller_request(const std::shared_ptr<ManagedRuntime>& runtime,
                                         const Client& caller);

}  // namespace managed_v3::runtime
