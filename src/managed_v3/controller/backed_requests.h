#pragma once
// The controller side of the protocol's controller-backed requests: the node list, a delay
// probe, metrics, and closing connections. Each talks only to the core of the given handle and
// returns its reply payload or an input/output error; the runtime maps every such error to
// controller_failed.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/async/asio.h"
#include "common/io_error.h"
#include "managed_v3/controller/core_handle.h"
#include "managed_v3/protocol/reply.h"
#include "managed_v3/protocol/request.h"
#include "managed_v3/protocol/spec.h"

namespace managed_v3::controller {

// The probe time-outs a client may ask for; the runtime refuses others with invalid_managed_spec.
inline constexpr std::uint32_t kMinProbeTimeoutMs = 500;
inline constexpr std::uint32_t kMaxProbeTimeoutMs = 60000;
constexpr bool is_probe_timeout_allowed(std::uint32_t ms) {
  return ms >= kMinProbeTimeoutMs && ms <= kMaxProbeTimeoutMs;
}

// The connectivity-check URL of a probe target.
std::string_view probe_url(ProbeTarget target);

// The request target of a delay probe.
std::string delay_probe_path(std::string_view node, std::uint32_t timeout_ms, ProbeTarget target);

// The selection, every node's last delay measurement, and the one group GLOBAL, in the order of
// the running specification.
common::async::Awaitable<common::IoResult<NodesView>> read_nodes(const CoreHandle& core,
                                                                 const ManagedRuntimeSpec& spec);

// One delay probe; an overloaded or timed-out probe (503, 504) reads as 0 ms.
common::async::Awaitable<common::IoResult<ProbeResult>> probe_node(const CoreHandle& core,
                                                                   std::string node,
                                                                   ProbeTarget target,
                                                                   std::uint32_t timeout_ms);

// The first /traffic line and the second /memory line, read side by side within 3 s.
common::async::Awaitable<common::IoResult<Metrics>> read_metrics(const CoreHandle& core);

common::async::Awaitable<common::IoResult<void>> close_all_connections(const CoreHandle& core);

// Closes every connection through `previous_node` while `expected_current_node` stays selected;
// checks the whole list before closing anything, within 2 s.
common::async::Awaitable<common::IoResult<void>> close_previous_node_connections(
    const CoreHandle& core, std::string previous_node, std::string expected_current_node);

}  // namespace managed_v3::controller
