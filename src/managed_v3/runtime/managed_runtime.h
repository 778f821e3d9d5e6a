#pragma once
// The one shared record of the managed runtime: the state token's three values, the status that
// replies report, leases and known clients, the core slot, and the pools that bound concurrent
// work. Every connection, the apply task, the supervisor, the lease timer and the shutdown path
// hold it by shared pointer and change it only through the operations below.
//
// Locks. The runtime runs on one scheduler thread but is written for a shared record: plain locks
// are never held across a wait and are taken in this order: an apply ticket's lock, the state
// lock, the supervisor lock; the state lock, the notifier lock, the core-process lock. The
// runtime operation lock (the core slot's asynchronous lock) may be held across waits; no plain
// lock is held while waiting for it. Task bodies started while a plain lock is held must not run
// inside the caller: start them with spawn_detached.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/async/async_lock.h"
#include "common/async/clock.h"
#include "common/async/semaphore.h"
#include "common/async/watch.h"
#include "common/result.h"
#include "managed_v3/protocol/error_code.h"
#include "managed_v3/protocol/reply.h"
#include "managed_v3/protocol/spec.h"
#include "managed_v3/protocol/tokens.h"
#include "managed_v3/runtime/client.h"
#include "managed_v3/runtime/client_table.h"
#include "managed_v3/runtime/core_platform.h"
#include "managed_v3/runtime/core_slot.h"
#include "managed_v3/runtime/core_terminator.h"
#include "managed_v3/runtime/generation_flag.h"
#include "managed_v3/runtime/lease.h"
#include "managed_v3/runtime/lifecycle_sink.h"
#include "managed_v3/runtime/supervisor_registration.h"

namespace managed_v3::private_store {
struct ServiceStore;
}

namespace managed_v3::runtime {

template <class T = void>
using RuntimeResult = common::Result<T, ErrorCode>;

// Counters that only grow answer internal at this value instead of wrapping.
inline constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

// The highest intent epochs whose core end was recorded as stopped and as failed.
struct CoreExit {
  std::uint64_t stopped_epoch = 0;
  std::uint64_t failed_epoch = 0;
  bool operator==(const CoreExit&) const = default;
};
using CoreExitChannel = common::async::Watch<CoreExit>;

// The outcome of a service shutdown: pending until its completion publishes ok or an error.
class ShutdownOutcome {
 public:
  static ShutdownOutcome pending() { return ShutdownOutcome(); }
  static ShutdownOutcome ok() { return ShutdownOutcome(State::ok, ErrorCode::Internal); }
  static ShutdownOutcome failed(ErrorCode code) { return ShutdownOutcome(State::failed, code); }

  bool is_pending() const { return state_ == State::pending; }
  bool is_ok() const { return state_ == State::ok; }
  bool is_failed() const { return state_ == State::failed; }
  // The error of a failed shutdown.
  ErrorCode error() const { return error_; }
  bool operator==(const ShutdownOutcome&) const = default;

 private:
  enum class State { pending, ok, failed };
  ShutdownOutcome() = default;
  ShutdownOutcome(State state, ErrorCode error) : state_(state), error_(error) {}
  State state_ = State::pending;
  ErrorCode error_ = ErrorCode::Internal;
};
using ShutdownChannel = common::async::Watch<ShutdownOutcome>;
using ShutdownReceiver = ShutdownChannel::Receiver;

// Everything a request decision needs; touched only with the state lock held.
struct RuntimeState {
  Status status;
  // Once granted, the record stays until the next grant replaces it; ending it only sets flags.
  std::optional<Lease> lease;
  std::optional<PreviousOwnerHold> previous_owner;
  ClientTable clients;
  // Present once a service shutdown was requested; never removed.
  std::optional<ShutdownReceiver> shutdown;
  // Left by renew for the next lease enforcement: lease_expired or client_exited.
  std::optional<StopReason> pending_stop_reason;
};

// A value reached with its plain lock held.
template <class T>
class Locked {
 public:
  Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T* value_;
};
using LockedState = Locked<RuntimeState>;

class ManagedRuntime;

// Runs the core-exit watcher for an intent epoch: stops and reaps the core, records stopped or
// failed, raises the core-exit notice and gives ok, cancelled or the code of a failed stop.
using CoreExitWatcher = std::function<common::async::Awaitable<RuntimeResult<>>(
    std::shared_ptr<ManagedRuntime>, std::uint64_t)>;

struct RuntimeConfig {
  // 64 lowercase hexadecimal characters drawn at start-up.
  std::string service_instance;
  common::async::Executor executor;
  std::shared_ptr<common::async::Clock> clock;
  // None: nothing is logged.
  std::shared_ptr<LifecycleSink> lifecycle_log;
  std::shared_ptr<const private_store::ServiceStore> store;
  // Every core needs a kill-on-close job of its own (the service's own job assignment failed).
  bool per_core_job = false;
  CoreExitWatcher watch_core_exit;
  // Prepares generations, starts cores and confirms their readiness.
  std::shared_ptr<CorePlatform> core_platform;
  // The pool for blocking work (generation preparation). None: the work runs in place.
  BlockingRunner run_blocking;
};

class ManagedRuntime {
 public:
  static constexpr std::size_t kCatalogProbes = 8;
  static constexpr std::size_t kReadinessProbes = 1;
  static constexpr std::size_t kMetricsReads = 1;

  static std::shared_ptr<ManagedRuntime> create(RuntimeConfig config);

  ManagedRuntime(const ManagedRuntime&) = delete;
  ManagedRuntime& operator=(const ManagedRuntime&) = delete;

  const std::string& service_instance() const { return config_.service_instance; }
  std::uint64_t intent_epoch() const { return intent_epoch_.load(); }
  std::uint64_t generation() const { return generation_.load(); }

  LockedState lock_state() { return LockedState(state_mutex_, state_); }
  Locked<std::optional<SupervisorRegistration>> lock_supervisor() {
    return Locked<std::optional<SupervisorRegistration>>(supervisor_mutex_, supervisor_);
  }

  // The runtime operation lock and the core slot it guards.
  common::async::AsyncMutex<CoreSlot>& core_slot() { return core_slot_; }
  // Held by the one admitted apply from its admission until its task ends.
  common::async::Semaphore& apply_slot() { return apply_slot_; }
  common::async::Semaphore& catalog_probes() { return catalog_probes_; }
  common::async::Semaphore& readiness_probes() { return readiness_probes_; }
  common::async::Semaphore& metrics_reads() { return metrics_reads_; }

  CoreExitChannel::Receiver subscribe_core_exit() const { return core_exit_.subscribe(); }
  // Raise the notice to epoch (a larger value stays) and wake its waiters.
  void raise_stopped_epoch(std::uint64_t epoch);
  void raise_failed_epoch(std::uint64_t epoch);

  const std::shared_ptr<const private_store::ServiceStore>& store() const { return config_.store; }
  const std::shared_ptr<CorePlatform>& core_platform() const { return config_.core_platform; }
  const BlockingRunner& blocking_runner() const { return config_.run_blocking; }
  bool per_core_job() const { return config_.per_core_job; }
  common::async::Clock& clock() const { return *config_.clock; }
  const std::shared_ptr<common::async::Clock>& shared_clock() const { return config_.clock; }
  const common::async::Executor& executor() const { return config_.executor; }
  const CoreExitWatcher& core_exit_watcher() const { return config_.watch_core_exit; }

  // Appends one record to the lifecycle log, if there is one.
  void log_lifecycle(const LifecycleRecord& record);

 private:
  explicit ManagedRuntime(RuntimeConfig config);

  // Tests move the counters to their limits.
  friend struct RuntimeTestAccess;
  friend RuntimeResult<std::uint64_t> advance_intent(ManagedRuntime&, const StopToken&, StopReason,
                                                     LockedState&);
  friend RuntimeResult<> publish_core(ManagedRuntime&, std::uint64_t,
                                      RuntimeResult<std::shared_ptr<CoreTerminator>>,
                                      GenerationFlag);

  RuntimeConfig config_;
  std::atomic<std::uint64_t> intent_epoch_{0};
  std::atomic<std::uint64_t> generation_{0};

  std::mutex state_mutex_;
  RuntimeState state_;

  std::mutex notifier_mutex_;
  GenerationFlag notifier_;

  struct RecordedCore {
    std::uint64_t launch_epoch = 0;
    std::shared_ptr<CoreTerminator> process;
  };
  std::mutex core_process_mutex_;
  std::optional<RecordedCore> core_process_;

  std::mutex supervisor_mutex_;
  std::optional<SupervisorRegistration> supervisor_;

  common::async::AsyncMutex<CoreSlot> core_slot_;
  common::async::Semaphore apply_slot_{1};
  common::async::Semaphore catalog_probes_{kCatalogProbes};
  common::async::Semaphore readiness_probes_{kReadinessProbes};
  common::async::Semaphore metrics_reads_{kMetricsReads};
  CoreExitChannel::Sender core_exit_;
};

// Starts body as a task of its own in a later scheduler turn, so that none of it runs inside the
// caller, which may hold plain locks.
void spawn_detached(const common::async::Executor& executor, common::async::Awaitable<void> body);

// The expected token against the counters, without a lock: instance, then intent epoch, then
// generation.
RuntimeResult<> check_state_token(const ManagedRuntime& runtime, const StateToken& expected);

// The status as the locked state holds it, with the lease's remaining time when a lease is live.
Status snapshot_status(const ManagedRuntime& runtime, const LockedState& state);
// The unredacted status; its token is the token of every reply.
Status current_status(ManagedRuntime& runtime);
// The status for a caller: everything but the token and lifecycle is blanked unless the caller's
// user is the user of the lease owner (or of the previous-owner hold when no lease was granted).
Status status_for_caller(ManagedRuntime& runtime, const Client* caller);

// The stop transition: raises the intent epoch by one from token.intent_epoch, gives up the
// current core generation, ends the lease and moves the lifecycle to stopping. Returns the new
// epoch.
RuntimeResult<std::uint64_t> advance_intent(ManagedRuntime& runtime, const StopToken& token,
                                            StopReason reason, LockedState& state);
// advance_intent from the published token with reason requested; at the largest epoch it changes
// nothing and returns that epoch.
RuntimeResult<std::uint64_t> stop_current_intent(ManagedRuntime& runtime, LockedState& state);

// Called by a launch once its core process exists: raises the generation counter for the launch
// epoch, then records the core's process and generation flag (unless the launch failed).
RuntimeResult<> publish_core(ManagedRuntime& runtime, std::uint64_t epoch,
                             RuntimeResult<std::shared_ptr<CoreTerminator>> launch,
                             GenerationFlag flag);

// Records a lifecycle change for epoch; a record for an epoch that is no longer current changes
// nothing. spec, when given, supplies the selected node and smart_split.
void record_lifecycle(ManagedRuntime& runtime, std::uint64_t epoch, Lifecycle lifecycle,
                      std::optional<ErrorCode> error, const ManagedRuntimeSpec* spec);

}  // namespace managed_v3::runtime
