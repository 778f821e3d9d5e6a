#pragma once
// The lease watchdog: once a second it enforces the lease, so that a lease whose time ran out or
// whose owner exited ends even when no request arrives. It holds only a weak reference to the
// runtime and ends once the runtime is released.

#include <chrono>
#include <memory>

#include "common/async/asio.h"
#include "common/async/clock.h"
#include "managed_v3/runtime/managed_runtime.h"

namespace managed_v3::runtime {

inline constexpr auto kLeaseTimerPeriod = std::chrono::seconds(1);

// Starts lease_timer_task on the runtime's scheduler; called once during start-up.
void spawn_lease_timer(const std::shared_ptr<ManagedRuntime>& runtime);

common::async::Awaitable<void> lease_timer_task(std::weak_ptr<ManagedRuntime> runtime,
                                                std::shared_ptr<common::async::Clock> clock);

}  // namespace managed_v3::runtime
