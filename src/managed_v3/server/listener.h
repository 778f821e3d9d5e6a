#pragma once
// The listener: one unconnected pipe instance always waiting, 15 connection permits and one
// overflow permit that marks a connection busy, a task per admitted connection, and on the way
// out the end of every connection task and the runtime's shutdown.

#include <cstddef>
#include <memory>

#include "common/async/asio.h"
#include "common/async/oneshot_signal.h"
#include "common/async/semaphore.h"
#include "common/result.h"
#include "managed_v3/runtime/managed_runtime.h"
#include "managed_v3/server/cells.h"
#include "managed_v3/server/errors.h"
#include "managed_v3/server/operations.h"
#include "managed_v3/server/server_instance.h"

namespace managed_v3::server {

inline constexpr std::size_t kConnectionPermits = 15;
inline constexpr std::size_t kOverflowPermits = 1;

using ListenerResult = common::Result<void, ListenerError>;

// What the listener task is started with.
struct ListenerSetup {
  std::unique_ptr<ServerInstance> first_instance;
  std::unique_ptr<InstanceFactory> instances;
  std::shared_ptr<runtime::ManagedRuntime> runtime;
  common::async::OneShotSignal::Receiver shutdown;
  RuntimeOperations operations;
  ConnectionTimings timings;
};

// The listener task's body. Success when it was told to stop and the runtime's shutdown
// succeeded; "managed_v3_unavailable" when the accept path failed or the shutdown did.
common::async::Awaitable<ListenerResult> accept_loop(ListenerSetup setup);

// Serves one connection to its end, then closes the instance and returns the permit.
common::async::Awaitable<void> connection_task(std::unique_ptr<ServerInstance> instance,
                                               common::async::Semaphore::Permit permit,
                                               std::shared_ptr<runtime::ManagedRuntime> runtime,
                                               bool busy, RuntimeOperations operations,
                                               ConnectionTimings timings);

// Asks the runtime to shut down, signals the listener (once), and waits until the core has
// ended and no apply task runs.
common::async::Awaitable<ListenerResult> shutdown_listener(bool retry_failed,
                                                           ServerCells& cells = process_cells());

}  // namespace managed_v3::server
