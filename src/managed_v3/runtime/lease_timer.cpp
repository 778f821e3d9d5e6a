/*
 * Runs the lease watchdog loop. Each period it gets the runtime back from its weak reference and
 * enforces the lease under the state lock. It then starts the core-exit watcher for any epoch that
 * enforcement stopped.
 */
#include "managed_v3/runtime/lease_timer.h"

#include "managed_v3/runtime/lease_admission.h"

namespace managed_v3::runtime {

void spawn_lease_timer(const std::shared_ptr<ManagedRuntime>& runtime) {
  spawn_detached(runtime->executor(), lease_timer_task(runtime, runtime->shared_clock()));
}

common::async::Awaitable<void> lease_timer_task(std::weak_ptr<ManagedRuntime> weak,
                                                std::shared_ptr<common::async::Clock> clock) {
  for (;;) {
    // A fresh sleep each time, so two checks are at least a period apart.
    if (!co_await clock->sleep(kLeaseTimerPeriod)) co_return;
    // The runtime may already be released, which ends the loop.
    auto runtime = weak.lock();
    if (!runtime) co_return;
    std::optional<std::uint64_t> stopped;
    {
      auto state = runtime->lock_state();
      stopped = enforce_lease(*runtime, state, clock->now(), clock->system_time()).stopped_epoch();
    }
    // Runs after the locked block closes, so the watcher starts with the state lock released.
    if (stopped) spawn_stop_completion(runtime, *stopped);
  }
}

}  // namespace managed_v3::runtime
