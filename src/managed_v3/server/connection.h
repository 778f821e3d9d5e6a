#pragma once
// One admitted pipe connection from start to end: identify the client, read one request frame,
// pass the gates, hand the request to the runtime, write one reply frame, close.

#include <chrono>
#include <memory>
#include <optional>

#include "common/async/asio.h"
#include "common/async/task.h"
#include "managed_v3/protocol/reply.h"
#include "managed_v3/protocol/request.h"
#include "managed_v3/runtime/managed_runtime.h"
#include "managed_v3/server/operations.h"
#include "managed_v3/server/server_instance.h"

namespace managed_v3::server {

// Serves the one request of a connected instance. Every failure ends the connection; nothing is
// reported to the caller. `busy`: admitted on the overflow permit.
common::async::Awaitable<void> handle_connection(ServerInstance& connection,
                                                 std::shared_ptr<runtime::ManagedRuntime> runtime,
                                                 bool busy, RuntimeOperations operations,
                                                 ConnectionTimings timings = {});

// The request body limit of a connection: 8 MiB, or 64 KiB on a busy one.
std::size_t request_limit(bool busy);

// The gate that refuses a decoded request before it is dispatched, in the fixed order protocol,
// busy connection, identity; the controller admission follows in the handler.
std::optional<ErrorCode> gate_request(const RequestEnvelope& envelope, bool busy,
                                      bool identity_verified);

// How long a controller-backed request may run: 2 s, 3 s for read_metrics, and for probe_node
// its time-out (at most 60000 ms) plus 5000 ms.
std::chrono::milliseconds controller_deadline(const Request& request);

// The reply to an apply once its wait has ended: the task's result (or why it has none), or
// nothing when the wait ran out (deadline_exceeded). `owner_op`: the request carried one.
Reply apply_reply(
    const std::optional<common::Result<ApplyTaskResult, common::async::JoinError>>& outcome,
    bool owner_op);

}  // namespace managed_v3::server
