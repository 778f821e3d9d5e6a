#pragma once
// From a prepared generation to a confirmed, running core, and back: the launch with its
// readiness cycles, the one operation through which every core leaves, and the preparation of a
// generation on the pool for blocking work. Callers hold the runtime operation lock (the core
// slot's guard) for the launch and the reap.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/async/async_lock.h"
#include "common/async/task.h"
#include "managed_v3/runtime/apply_ticket.h"
#include "managed_v3/runtime/core_platform.h"
#include "managed_v3/runtime/managed_runtime.h"

namespace managed_v3::runtime {

using CoreSlotGuard = common::async::AsyncMutex<CoreSlot>::Guard;
using PreparedResult = RuntimeResult<std::unique_ptr<PreparedGeneration>>;

inline constexpr auto kReadinessPeriod = std::chrono::milliseconds(100);
inline constexpr auto kReadinessDeadline = std::chrono::seconds(8);
// The exit code of a core that the service ends.
inline constexpr std::uint32_t kTerminatedExitCode = 1;

// The nodes' endpoint names in the specification's order.
std::vector<std::string> collect_node_names(const std::vector<ManagedNode>& nodes);

// Starts the preparation of generation `generation` for spec on the pool for blocking work.
// Joining the task gives the generation or the preparation's code; a task that ended abnormally
// gives a join error.
common::async::Task<PreparedResult> spawn_prepare_generation(
    const std::shared_ptr<ManagedRuntime>& runtime,
    std::shared_ptr<const private_store::ServiceStore> store, ManagedRuntimeSpec spec,
    std::uint64_t generation);

// Starts the core from the generation (moved in), publishes it, and repeats a readiness attempt
// every 100 ms until one succeeds or 8 seconds have passed. ticket is given by an apply and null
// for restores and relaunches. On success the slot holds the running core with its controller
// handle. After a failure the slot may still hold the started core: the caller reaps it with
// wait_core_process before anything else.
common::async::Awaitable<RuntimeResult<>> launch_core(
    std::shared_ptr<ManagedRuntime> runtime, CoreSlotGuard& slot,
    std::unique_ptr<PreparedGeneration> generation, std::uint64_t epoch,
    std::shared_ptr<ApplyTicket> ticket);

// Ends the slot's running core, if any: generation flag cleared, the process terminated with
// exit code 1 if it still runs, its exit awaited, then the record released (job closed, folder
// deleted). The committed specification is left alone. core_failed leaves the record in place.
common::async::Awaitable<RuntimeResult<>> wait_core_process(CoreSlotGuard& slot);

}  // namespace managed_v3::runtime
