#pragma once
// The six controller-backed requests as the runtime serves them: the gates every one passes (the
// expected token, the request's permit, a ready runtime with a running core and a committed
// specification), the controller operation on a borrowed handle of the running core, the commit
// of a switched node, and a last token check before the reply.

#include <memory>

#include "common/async/asio.h"
#include "managed_v3/protocol/reply.h"
#include "managed_v3/protocol/request.h"
#include "managed_v3/runtime/managed_runtime.h"

namespace managed_v3::runtime {

// The probe time-outs a client may ask for.
inline constexpr std::uint32_t kMinProbeTimeoutMs = 500;
inline constexpr std::uint32_t kMaxProbeTimeoutMs = 60000;

// read_nodes, select_node, probe_node, read_metrics, close_all_connections or
// close_previous_node_connections with its expected token. Any failure of the controller
// operation is controller_failed; the gates give their own codes. Dropping the call at a
// suspension point releases everything it holds and undoes nothing the core has done.
common::async::Awaitable<RuntimeResult<Reply>> run_controller_request(
    std::shared_ptr<ManagedRuntime> runtime, Request request);

}  // namespace managed_v3::runtime
