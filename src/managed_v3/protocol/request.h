/*
 * Declares the decoded form of a protocol-3 request: an envelope holding a protocol number, a
 * request id and one operation. The operation is a std::variant whose alternatives follow
 * RequestAction's enumerators, so `action()` turns the variant index straight into the action, and
 * kRequestActionWireNames turns the action into its wire string. Most operations carry the
 * StateToken they expect; renew and stop carry a StopToken instead. Each enumeration's wire-name
 * table is indexed by the enumerator's value, so reordering a table or an enumeration changes what
 * decodes.
 */
#pragma once
// The request side of the managed protocol (protocol number 3).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "managed_v3/protocol/spec.h"
#include "managed_v3/protocol/tokens.h"

namespace managed_v3 {

inline constexpr std::uint16_t kProtocolVersion = 3;

enum class ProbeTarget : std::uint8_t { Cloudflare, Gstatic };
// Indexed by ProbeTarget's value: "cloudflare" is index 0 and Cloudflare is 0, so both lists must
// keep the same order.
inline constexpr std::array<std::string_view, 2> kProbeTargetWireNames = {"cloudflare", "gstatic"};

enum class ProbePriority : std::uint8_t { Readiness, Catalog };
inline constexpr std::array<std::string_view, 2> kProbePriorityWireNames = {"readiness", "catalog"};

std::string_view wire_name(ProbeTarget value);
std::string_view wire_name(ProbePriority value);

// The variants in enumerator order; admission groups are told apart by it.
enum class RequestAction : std::uint8_t {
  // Enumerator values 0 through 10 are the variant indexes in Request and the positions in
  // kRequestActionWireNames, for example ProbeNode is 7 and "probe_node" is element 7.
  Capabilities,
  Status,
  ApplyManaged,
  Renew,
  Stop,
  ReadNodes,
  SelectNode,
  ProbeNode,
  ReadMetrics,
  CloseAllConnections,
  ClosePreviousNodeConnections,
};
// Eleven names, one per RequestAction, looked up by the action's value.
inline constexpr std::array<std::string_view, 11> kRequestActionWireNames = {
    "capabilities",
    "status",
    "apply_managed",
    "renew",
    "stop",
    "read_nodes",
    "select_node",
    "probe_node",
    "read_metrics",
    "close_all_connections",
    "close_previous_node_connections"};
std::string_view wire_name(RequestAction action);

// The fields of each variant in declared order (outside Request so that their member
// initializers are usable inside it).
struct CapabilitiesRequest {
  bool operator==(const CapabilitiesRequest&) const = default;
};

struct StatusRequest {
  bool operator==(const StatusRequest&) const = default;
};

struct ApplyManagedRequest {
  StateToken expected;
  ManagedRuntimeSpec spec;
  std::uint32_t lease_ttl_ms = 0;
  // Empty when the key is missing; it is the only ApplyManaged field the decoder's table marks
  // optional.
  std::optional<std::uint64_t> owner_op;
  bool operator==(const ApplyManagedRequest&) const = default;
};

struct RenewRequest {
  // Holds a StopToken, so unlike the state-token variants it has no generation to match.
  StopToken expected;
  bool operator==(const RenewRequest&) const = default;
};

struct StopRequest {
  StopToken expected;
  std::optional<std::uint64_t> owner_op;
  bool operator==(const StopRequest&) const = default;
};

struct ReadNodesRequest {
  StateToken expected;
  bool operator==(const ReadNodesRequest&) const = default;
};

struct SelectNodeRequest {
  StateToken expected;
  std::string node;
  bool operator==(const SelectNodeRequest&) const = default;
};

struct ProbeNodeRequest {
  StateToken expected;
  std::string node;
  // The defaults are index 0 of kProbeTargetWireNames and kProbePriorityWireNames.
  ProbeTarget target = ProbeTarget::Cloudflare;
  std::uint32_t timeout_ms = 0;
  ProbePriority priority = ProbePriority::Readiness;
  bool operator==(const ProbeNodeRequest&) const = default;
};

struct ReadMetricsRequest {
  StateToken expected;
  bool operator==(const ReadMetricsRequest&) const = default;
};

struct CloseAllConnectionsRequest {
  StateToken expected;
  bool operator==(const CloseAllConnectionsRequest&) const = default;
};

struct ClosePreviousNodeConnectionsRequest {
  StateToken expected;
  std::string previous_node;
  std::string expected_current_node;
  bool operator==(const ClosePreviousNodeConnectionsRequest&) const = default;
};

// The operation, internally tagged by "action".
struct Request {
  using Capabilities = CapabilitiesRequest;
  using Status = StatusRequest;
  using ApplyManaged = ApplyManagedRequest;
  using Renew = RenewRequest;
  using Stop = StopRequest;
  using ReadNodes = ReadNodesRequest;
  using SelectNode = SelectNodeRequest;
  using ProbeNode = ProbeNodeRequest;
  using ReadMetrics = ReadMetricsRequest;
  using CloseAllConnections = CloseAllConnectionsRequest;
  using ClosePreviousNodeConnections = ClosePreviousNodeConnectionsRequest;

  // Alternatives in RequestAction order.
  std::variant<Capabilities, Status, ApplyManaged, Renew, Stop, ReadNodes, SelectNode, ProbeNode,
               ReadMetrics, CloseAllConnections, ClosePreviousNodeConnections>
      value;

  // Only correct because the variant lists its alternatives in RequestAction order; a request
  // holding ProbeNodeRequest has index 7, which casts to RequestAction::ProbeNode.
  RequestAction action() const { return static_cast<RequestAction>(value.index()); }
  // Requests holding different alternatives compare unequal; requests holding the same alternative
  // compare that alternative's fields.
  bool operator==(const Request&) const = default;
};

struct RequestEnvelope {
  // Any number decodes; the service answers one other than 3 with unsupported_protocol.
  std::uint16_t protocol = 0;
  std::uint64_t request_id = 0;
  Request op;
  bool operator==(const RequestEnvelope&) const = default;
};

}  // namespace managed_v3
