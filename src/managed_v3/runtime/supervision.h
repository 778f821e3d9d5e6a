#pragma once
// Supervision of a committed core: the supervisor task that relaunches a core that exits on its
// own (at most three times), the way a caller makes it step aside, and the core-exit watcher that
// finishes every stop by ending the core and publishing that end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/async/asio.h"
#include "managed_v3/runtime/managed_runtime.h"

namespace managed_v3::runtime {

inline constexpr auto kSupervisorPeriod = std::chrono::milliseconds(250);
// Relaunches one supervisor makes before an unexpected exit leaves the runtime failed.
inline constexpr std::int32_t kMaxRelaunches = 3;

// Starts a supervisor for epoch and registers it, replacing (not stopping) a registration still
// present; does nothing when epoch is no longer current.
void spawn_supervisor(const std::shared_ptr<ManagedRuntime>& runtime, std::uint64_t epoch);

// The supervisor task's body.
common::async::Awaitable<void> supervise_core(std::shared_ptr<ManagedRuntime> runtime,
                                              std::shared_ptr<std::atomic<bool>> stop,
                                              std::uint64_t epoch);

// Retires the supervisor registered for epoch (older false) or for an earlier epoch (older true)
// and waits until its task has ended. cancelled when the intent epoch is, or becomes, another.
common::async::Awaitable<RuntimeResult<>> await_core_slot(std::shared_ptr<ManagedRuntime> runtime,
                                                          std::uint64_t epoch, bool older);

// The core-exit watcher of a stop that advanced the intent to epoch: retires the overtaken
// supervisor, ends and reaps the core, records stopped (or failed with the stop's code) and
// raises the core-exit notice. ok, cancelled, or the failed stop's code.
common::async::Awaitable<RuntimeResult<>> watch_core_exit(std::shared_ptr<ManagedRuntime> runtime,
                                                          std::uint64_t epoch);

}  // namespace managed_v3::runtime
